#pragma once

// Frames: a 32-bit little-endian payload length, then the payload. Every
// frame that vexo and its users read goes through frame_reader_t, and every
// frame header is written by write_frame_header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <vexo/bytes.hpp>
#include <vexo/export.hpp>

namespace vexo {

inline constexpr std::size_t frame_header_size = 4;
// The largest payload a header can announce.
inline constexpr std::size_t max_frame_payload = 0xFFFFFFFFu;

// Writes the header of a frame of `payload_size` bytes at `out`
// (frame_header_size bytes). std::length_error above max_frame_payload.
VEXO_EXPORT void write_frame_header(std::uint8_t* out, std::size_t payload_size);

// Starts a frame at the end of `frame`, after any frames it already holds:
// room for the header, which finish_frame(frame, start) fills in. Returns
// that start. Append the payload after it, with vexo::encode_into or
// push_back.
inline std::size_t begin_frame(std::vector<std::uint8_t>& frame) {
    std::size_t const start = frame.size();
    frame.resize(start + frame_header_size);
    return start;
}

// Writes the header of a frame that begin_frame started at `start` in
// `frame` (a frame appended to others starts past them): its payload is
// everything after the header. std::length_error above max_frame_payload,
// std::invalid_argument when there is no room for the header.
VEXO_EXPORT void finish_frame(std::vector<std::uint8_t>& frame, std::size_t start = 0);

// Cuts a stream, fed in chunks of any size, into frames. It needs no socket:
// a blocking connection, an event loop and a fuzzer drive it alike.
//
//   reader.feed(chunk, size);
//   while (auto frame = reader.next()) { use(*frame); }
//
// A length above the reader's limit is refused when its header is whole,
// before any of its payload is stored; the reader then refuses every later
// feed, next and keep_unread with the same parse_error_t. What the reader
// stores is at most what it was fed. A reader moved from is empty, as if
// newly made with the same limit.
// Its public members are exported one by one; the helpers stay inside.
class frame_reader_t {
  public:
    VEXO_EXPORT explicit frame_reader_t(std::size_t max_payload) noexcept;
    VEXO_EXPORT frame_reader_t(frame_reader_t const& other);
    VEXO_EXPORT frame_reader_t(frame_reader_t&& other) noexcept;
    VEXO_EXPORT frame_reader_t& operator=(frame_reader_t const& other);
    VEXO_EXPORT frame_reader_t& operator=(frame_reader_t&& other) noexcept;
    VEXO_EXPORT ~frame_reader_t();

    // The next `size` bytes of the stream. They are read in place, so they
    // must stay valid and unchanged until next() has returned nothing or
    // keep_unread() was called; a chunk fed before that is a logic error
    // (std::logic_error).
    VEXO_EXPORT void feed(std::uint8_t const* data, std::size_t size);

    // The payload of the next whole frame, or nothing when the bytes fed so
    // far end inside a frame (those are then kept). The view points into the
    // fed chunk when the frame's payload lies in it whole, else into the
    // reader's storage; it stays valid until the next call of feed, next or
    // keep_unread. A length above the limit raises parse_error_t.
    VEXO_EXPORT std::optional<byte_view_t> next();

    // Copies the bytes fed and not yet given out into the reader's storage,
    // so that the caller may reuse its chunk before next() has returned
    // nothing: for a caller that stops after a number of frames.
    VEXO_EXPORT void keep_unread();

    // Bytes of the stream held and not yet given out: after next() returned
    // nothing, the part of a frame that has arrived; 0 between frames.
    VEXO_EXPORT std::size_t buffered() const noexcept;
    // Bytes that would complete the frame in progress: the rest of its
    // header, then the rest of its payload. A blocking reader that asks for
    // no more never reads past a frame.
    VEXO_EXPORT std::size_t missing() const noexcept;
    std::size_t max_payload() const noexcept { return max_payload_; }

  private:
    std::size_t held() const noexcept { return held_.size() - held_start_; }
    void release() noexcept;
    void hold(std::size_t count, std::size_t frame_size);
    std::size_t checked_size(std::uint8_t const* header);
    void throw_if_refused() const;
    byte_view_t give_pending(std::size_t offset, std::size_t size) noexcept;

    std::size_t max_payload_;
    // Kept bytes of the stream from held_start_; what lies before it was
    // given out or consumed and goes on the next call.
    std::vector<std::uint8_t> held_;
    std::size_t held_start_ = 0;
    std::uint8_t const* pending_ = nullptr;  // fed, not yet consumed
    std::size_t pending_size_ = 0;
    std::optional<std::size_t> refused_;  // the length above the limit
};

}  // namespace vexo
