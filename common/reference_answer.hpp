#pragma once

// What `encwire serve` answers, header-only so that the tool, the tests and
// the load benchmarks answer alike without linking each other. The sample
// headers stand in for an encoder's VPS, SPS and PPS and depend on the
// request alone, so that equal requests get equal replies on any connection.

#include <cstdint>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <vexo/bytes.hpp>

namespace encwire_common {

inline encwire::sample_headers_t headers_for(encwire::session_params_t const& p) {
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

// Appends the reply frame to the request whose payload is `request`: the
// headers, or the refusal of a request that parse_request does not take.
// Returns the reply's status: ok, or the refusal's.
inline encwire::reply_status_t answer(vexo::byte_view_t request, std::vector<std::uint8_t>& out) {
    encwire::session_params_t params;
    try {
        params = encwire::parse_request(request);
    } catch (encwire::request_error_t const& error) {
        encwire::append_refusal(out, error);
        return error.status();
    }
    encwire::append_reply(out, headers_for(params));
    return encwire::reply_status_t::ok;
}

}  // namespace encwire_common
