/*
 * Makes and reads the demo's replies. append_reply decodes a request, has headers_for derive the
 * headers, and frames them behind a status byte; a parse error becomes a rejection frame instead.
 * parse_reply takes such a payload apart again, without the length.
 */
#include "protocol.hpp"

#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

namespace encwire_tool {

encwire::sample_headers_t headers_for(encwire::session_params_t const& p) {
    // Keeps the low eight bits after the shift, so shifts of 0 and 8 store a number low byte
    // first: width 1920 (0x0780) becomes 0x80, 0x07.
    auto const byte = [](auto value, int shift) {
        return static_cast<std::uint8_t>(value >> shift);
    };
    encwire::sample_headers_t h;
    h.header_1 = {0x40, 0x01, 0x0C, 0x01};
    h.header_2 = {0x42,
                  0x01,
                  0x01,
                  static_cast<std::uint8_t>(p.profile),
                  byte(p.common.width, 0),
                  byte(p.common.width, 8),
                  byte(p.common.height, 0),
                  byte(p.common.height, 8)};
    h.header_3 = {0x44,
                  0x01,
                  byte(p.common.bitrate, 0),
                  byte(p.common.bitrate, 8),
                  byte(p.common.bitrate, 16),
                  byte(p.common.bitrate, 24),
                  static_cast<std::uint8_t>(p.u16_value)};
    return h;
}

std::string append_reply(std::uint8_t const* request, std::size_t size, bytes_t& out) {
    std::size_t const start = out.size();
    // Holds the place of the length, which is known only once the payload is written.
    out.resize(start + vexo::frame_header_size);
    std::string rejection;
    try {
        auto const params = vexo::decode<encwire::session_params_t>(request, size);
        out.push_back(reply_ok);
        vexo::encode_into(out, headers_for(params));
    } catch (vexo::parse_error_t const& error) {
        rejection = error.what();
        // Drops the payload written so far, so that a failure after the accepted status leaves no
        // trace of it. Earlier contents of the buffer, before the start, stay.
        out.resize(start + vexo::frame_header_size);
        out.push_back(reply_rejected);
        out.insert(out.end(), rejection.begin(), rejection.end());
    }
    // Counts the status byte but not the header, and goes out low byte first: 300 (0x012C) begins
    // 0x2C, 0x01.
    auto const length = static_cast<std::uint32_t>(out.size() - start - vexo::frame_header_size);
    for (std::size_t i = 0; i < vexo::frame_header_size; ++i) {
        out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return rejection;
}

reply_t parse_reply(bytes_t const& payload) {
    if (payload.empty()) {
        throw vexo::parse_error_t("encwire: an empty reply");
    }
    reply_t reply;
    if (payload[0] == reply_ok) {
        reply.accepted = true;
        reply.headers =
            vexo::decode<encwire::sample_headers_t>(payload.data() + 1, payload.size() - 1);
    } else if (payload[0] == reply_rejected) {
        // The text may be empty, so the accepted flag, not the text, tells the outcome.
        reply.rejection.assign(payload.begin() + 1, payload.end());
    } else {
        throw vexo::parse_error_t("encwire: a reply with status " + std::to_string(payload[0]) +
                                  ", not 0 or 1");
    }
    return reply;
}

}  // namespace encwire_tool
