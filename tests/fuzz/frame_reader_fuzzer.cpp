// Feeds a stream to vexo::frame_reader_t whole and in chunks of sizes drawn
// from the input, sometimes giving its chunk back early (keep_unread) and
// scribbling over it, and moving the reader between chunks: both must give
// exactly the same frames, refuse at the same point and for good, and hold
// the same partial frame at the end. Each frame is then read as a message of
// either version of a type that evolved.

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <vexo/frame.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

#include "support/probe_messages.hpp"

namespace {

struct outcome_t {
    std::vector<vexo::bytes_t> frames;
    bool refused = false;
    std::size_t buffered = 0;

    bool operator==(outcome_t const& other) const {
        return frames == other.frames && refused == other.refused &&
               (refused || buffered == other.buffered);
    }
};

// A frame read as a message of the tests' own type, by a reader of either
// version: it is read by the rule or refused with parse_error_t, and a
// value read at the writer's own version encodes back to the same bytes.
template <class T>
void read_as_message(vexo::bytes_t const& frame) {
    try {
        T const value = vexo::decode_message<T>({frame.data(), frame.size()});
        auto const header = vexo::read_message_header({frame.data(), frame.size()});
        if (header.version == vexo::message_traits_t<T>::version) {
            vexo::bytes_t again;
            vexo::encode_message_into(again, value);
            if (again != frame) {
                std::abort();
            }
        }
    } catch (vexo::parse_error_t const&) {
    }
}

// Takes the frames fed so far; false once the reader refused.
bool take(vexo::frame_reader_t& reader, outcome_t& outcome, bool keep_after_first,
          vexo::bytes_t& chunk) {
    try {
        while (auto frame = reader.next()) {
            outcome.frames.push_back(frame->to_vector());
            if (keep_after_first) {
                reader.keep_unread();
                chunk.assign(chunk.size(), 0xA5);  // the caller reuses its buffer
                keep_after_first = false;
            }
        }
    } catch (vexo::parse_error_t const&) {
        outcome.refused = true;
        return false;
    }
    outcome.buffered = reader.buffered();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t const limit = std::size_t{data[0]} * 16;
    std::uint32_t state = data[1] | 1U;
    data += 2;
    size -= 2;

    outcome_t whole;
    {
        vexo::frame_reader_t reader(limit);
        vexo::bytes_t chunk(data, data + size);
        reader.feed(chunk.data(), chunk.size());
        take(reader, whole, false, chunk);
    }
    outcome_t chunked;
    {
        vexo::frame_reader_t reader(limit);
        std::size_t at = 0;
        while (at < size) {
            state = state * 1103515245U + 12345U;
            std::size_t const length = std::min<std::size_t>(size - at, 1 + (state >> 16) % 37);
            vexo::bytes_t chunk(data + at, data + at + length);
            reader.feed(chunk.data(), chunk.size());
            if (!take(reader, chunked, (state & 0x100) != 0, chunk)) {
                // Refused for good: a later chunk is refused the same way.
                try {
                    reader.feed(chunk.data(), chunk.size());
                    std::abort();
                } catch (vexo::parse_error_t const&) {
                }
                break;
            }
            if ((state & 0x200) != 0 && at + length < size) {
                // A reader moved on between chunks carries on where it was;
                // the one moved from is as new.
                vexo::frame_reader_t moved(std::move(reader));
                if (reader.buffered() != 0) {
                    std::abort();
                }
                reader = std::move(moved);
            }
            at += length;
        }
    }
    if (!(whole == chunked)) {
        std::abort();
    }
    for (auto const& frame : whole.frames) {
        read_as_message<encwire_test::probe_v1_t>(frame);
        read_as_message<encwire_test::probe_v2_t>(frame);
    }
    return 0;
}
