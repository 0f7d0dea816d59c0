#pragma once

// Frames by hand, for tests that send what a peer would, and look at what
// a peer sent.

#include <encwire/protocol.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include <vexo/bytes.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>

namespace encwire_test {

// `payload` as one frame: its 4-byte little-endian length first.
inline vexo::bytes_t framed(vexo::bytes_t const& payload) {
    vexo::bytes_t frame(vexo::frame_header_size);
    frame.insert(frame.end(), payload.begin(), payload.end());
    vexo::finish_frame(frame);
    return frame;
}

// The payloads of the whole frames in a captured stream.
inline std::vector<vexo::bytes_t> frames_in(vexo::bytes_t const& stream) {
    vexo::frame_reader_t reader(encwire::reply_limit);
    reader.feed(stream.data(), stream.size());
    std::vector<vexo::bytes_t> frames;
    while (auto frame = reader.next()) {
        frames.push_back(frame->to_vector());
    }
    return frames;
}

// A reply message: the header of this build's replies, edited, then `body`.
inline vexo::bytes_t reply_message(vexo::bytes_t const& body,
                                   std::function<void(vexo::message_header_t&)> const& edit = {}) {
    auto header =
        vexo::message_header_of<encwire::sample_headers_t>(static_cast<std::uint32_t>(body.size()));
    if (edit) {
        edit(header);
    }
    vexo::bytes_t message(vexo::message_header_size);
    vexo::write_message_header(message.data(), header);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

}  // namespace encwire_test
