/*
 * Writes the length headers of frames and cuts a fed stream back into payloads, copying only when
 * a frame is split across chunks. The reader has two sources, its own storage first and then the
 * caller's chunk, and next() drains them in that order. Each feed, next and keep_unread first
 * rethrows an earlier refusal and then releases storage already given out, which is what ends the
 * life of the previous view.
 */
#include <vexo/frame.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <vexo/parse_error.hpp>

namespace vexo {

namespace {

// Storage kept between frames up to this; more goes back once the reader is
// empty, so that a reader between frames holds next to nothing.
constexpr std::size_t kept_capacity = 4096;

std::size_t read_frame_length(std::uint8_t const* header) noexcept {
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // shift into the sign bit.
    return std::size_t{header[0]} | std::size_t{header[1]} << 8 | std::size_t{header[2]} << 16 |
           std::size_t{header[3]} << 24;
}

[[noreturn]] void throw_refused(std::size_t size, std::size_t limit) {
    throw parse_error_t("vexo: a frame of " + std::to_string(size) +
                        " bytes exceeds the limit of " + std::to_string(limit) + " bytes");
}

// The largest payload a reader with `max_payload` takes: where size_t has
// 32 bits, a frame's whole size, header included, must fit it too.
std::size_t payload_limit(std::size_t max_payload) noexcept {
    return std::min(max_payload, std::numeric_limits<std::size_t>::max() - frame_header_size);
}

}  // namespace

void write_frame_header(std::uint8_t* out, std::size_t payload_size) {
    if (payload_size > max_frame_payload) {
        throw std::length_error("vexo: a frame holds at most 4294967295 bytes");
    }
    for (std::size_t i = 0; i < frame_header_size; ++i) {
        // Lowest byte first: a payload of 300 bytes (0x012C) is written as 2C 01 00 00.
        out[i] = static_cast<std::uint8_t>(payload_size >> (8 * i));
    }
}

void finish_frame(std::vector<std::uint8_t>& frame, std::size_t start) {
    // The first test keeps the unsigned subtraction in the second from wrapping when start lies
    // past the end.
    if (start > frame.size() || frame.size() - start < frame_header_size) {
        throw std::invalid_argument("vexo: a frame starts with " +
                                    std::to_string(frame_header_size) +
                                    " bytes of room for its length");
    }
    write_frame_header(frame.data() + start, frame.size() - start - frame_header_size);
}

frame_reader_t::frame_reader_t(std::size_t max_payload) noexcept : max_payload_(max_payload) {}

// The copy gets its own storage but points at the same fed chunk, so that chunk must outlive the
// unread bytes of both readers.
frame_reader_t::frame_reader_t(frame_reader_t const& other) = default;

// A defaulted move would leave the source's held_start_ pointing past its
// emptied storage.
frame_reader_t::frame_reader_t(frame_reader_t&& other) noexcept
    : max_payload_(other.max_payload_),
      held_(std::move(other.held_)),
      held_start_(std::exchange(other.held_start_, 0)),
      pending_(std::exchange(other.pending_, nullptr)),
      pending_size_(std::exchange(other.pending_size_, 0)),
      refused_(std::exchange(other.refused_, std::nullopt)) {
    other.held_.clear();
}

frame_reader_t& frame_reader_t::operator=(frame_reader_t const& other) = default;

frame_reader_t& frame_reader_t::operator=(frame_reader_t&& other) noexcept {
    // Moving onto itself would clear the kept bytes and the pending chunk.
    if (this != &other) {
        max_payload_ = other.max_payload_;
        held_ = std::move(other.held_);
        other.held_.clear();
        held_start_ = std::exchange(other.held_start_, 0);
        pending_ = std::exchange(other.pending_, nullptr);
        pending_size_ = std::exchange(other.pending_size_, 0);
        refused_ = std::exchange(other.refused_, std::nullopt);
    }
    return *this;
}

frame_reader_t::~frame_reader_t() = default;

void frame_reader_t::release() noexcept {
    // True once everything stored was given out, and also when nothing was stored. Unread bytes
    // stop the release, so their storage stays put here.
    if (held_start_ == held_.size()) {
        held_start_ = 0;
        if (held_.capacity() > kept_capacity) {
            // clear() keeps the capacity; swapping with an empty vector gives the memory back.
            std::vector<std::uint8_t>().swap(held_);
        } else {
            held_.clear();
        }
    }
}

std::size_t frame_reader_t::checked_size(std::uint8_t const* header) {
    std::size_t const size = read_frame_length(header);
    if (size > payload_limit(max_payload_)) {
        // Recorded before the throw, so that later calls raise the same message from the same
        // length.
        refused_ = size;
        throw_if_refused();
    }
    return size;
}

void frame_reader_t::throw_if_refused() const {
    if (refused_) {
        throw_refused(*refused_, payload_limit(max_payload_));
    }
}

// Moves `count` pending bytes to the end of the kept ones. Storage grows at
// most to twice what it holds, and never past the frame in progress when
// its size is known, so that it stays within what was fed.
void frame_reader_t::hold(std::size_t count, std::size_t frame_size) {
    if (count == 0) {
        return;
    }
    if (held_start_ > 0) {
        // Drops the consumed front first, so that storage is not grown for bytes already given
        // out.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_start_));
        held_start_ = 0;
    }
    std::size_t const wanted = held_.size() + count;
    if (wanted > held_.capacity()) {
        // With capacity 4096, 5000 bytes wanted and a frame of 100004, this reserves 8192; a
        // frame_size of 0 reserves just what is wanted.
        held_.reserve(std::max(wanted, std::min(2 * held_.capacity(), frame_size)));
    }
    held_.insert(held_.end(), pending_, pending_ + count);
    pending_ += count;
    pending_size_ -= count;
}

byte_view_t frame_reader_t::give_pending(std::size_t offset, std::size_t size) noexcept {
    byte_view_t const view{pending_ + offset, size};
    pending_ += offset + size;
    pending_size_ -= offset + size;
    return view;
}

void frame_reader_t::feed(std::uint8_t const* data, std::size_t size) {
    throw_if_refused();
    release();
    // Only one chunk can be pending, so replacing an unread one would lose its bytes. When next()
    // returns nothing it has consumed the whole chunk, which leaves this at 0.
    if (pending_size_ > 0) {
        throw std::logic_error(
            "vexo: frame_reader_t::feed before next() took the last chunk or keep_unread()");
    }
    pending_ = data;
    pending_size_ = size;
}

void frame_reader_t::keep_unread() {
    throw_if_refused();
    release();
    // The stored bytes may span several frames, so no frame size bounds the growth.
    hold(pending_size_, 0);
}

std::optional<byte_view_t> frame_reader_t::next() {
    throw_if_refused();
    release();
    // Nothing stored: the frame starts in the chunk and can be given out without a copy.
    if (held() == 0) {
        if (pending_size_ < frame_header_size) {
            hold(pending_size_, frame_header_size);
            return std::nullopt;
        }
        std::size_t const size = checked_size(pending_);
        // The header size is subtracted on the left, which the check above keeps from wrapping.
        if (pending_size_ - frame_header_size >= size) {
            return give_pending(frame_header_size, size);
        }
        hold(pending_size_, frame_header_size + size);
        return std::nullopt;
    }
    // A frame begun in storage: its header first, then its payload.
    if (held() < frame_header_size) {
        // Takes only the header's missing bytes, so that a payload lying whole in the chunk can
        // still be read there.
        hold(std::min(frame_header_size - held(), pending_size_), frame_header_size);
        if (held() < frame_header_size) {
            return std::nullopt;
        }
    }
    std::size_t const size = checked_size(held_.data() + held_start_);
    std::size_t const whole = frame_header_size + size;
    // For example, a 10-byte payload whose header came alone in the previous chunk. An empty
    // payload passes too, giving a view of size 0.
    if (held() == frame_header_size && pending_size_ >= size) {
        // Only the header was kept: the payload is read where it was fed.
        held_start_ += frame_header_size;
        return give_pending(0, size);
    }
    if (held() < whole) {
        // Stops at the end of this frame; the frames after it stay in the chunk and may be read in
        // place.
        hold(std::min(whole - held(), pending_size_), whole);
        if (held() < whole) {
            return std::nullopt;
        }
    }
    byte_view_t const view{held_.data() + held_start_ + frame_header_size, size};
    // Only marks the frame as consumed: its bytes must remain for the view until the next call
    // releases or erases them.
    held_start_ += whole;
    return view;
}

std::size_t frame_reader_t::buffered() const noexcept {
    return held() + pending_size_;
}

std::size_t frame_reader_t::missing() const noexcept {
    if (refused_) {
        // No further bytes can complete a refused frame.
        return 0;
    }
    // Counts stored bytes only, so the answer fits the stream once next() has returned nothing or
    // keep_unread() has run, when no chunk is pending. With 6 bytes stored of a frame with a
    // 10-byte payload, 14 - 6 = 8 are missing.
    std::size_t const have = held();
    if (have < frame_header_size) {
        return frame_header_size - have;
    }
    std::size_t const whole = frame_header_size + read_frame_length(held_.data() + held_start_);
    return have < whole ? whole - have : 0;
}

}  // namespace vexo
