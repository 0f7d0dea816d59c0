#pragma once

// The payloads of the whole frames in a captured stream, for tests that
// look at what a peer sent.

#include <encwire/protocol.hpp>

#include <vector>

#include <vexo/bytes.hpp>
#include <vexo/frame.hpp>

namespace encwire_test {

inline std::vector<vexo::bytes_t> frames_in(vexo::bytes_t const& stream) {
    vexo::frame_reader_t reader(encwire::reply_limit);
    reader.feed(stream.data(), stream.size());
    std::vector<vexo::bytes_t> frames;
    while (auto frame = reader.next()) {
        frames.push_back(frame->to_vector());
    }
    return frames;
}

}  // namespace encwire_test
