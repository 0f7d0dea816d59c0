#pragma once

// The demo's protocol, spoken by `encwire demo`, `serve` and `send`:
//
//   request   one frame: an encoded session_params_t
//   reply     one frame: status 0 and the encoded sample_headers_t that the
//             service chose for the session, or status 1 and the text of
//             the rejection ("bad encwire::profile_t value 7", or the
//             codec's message for a malformed message)
//
// The connection goes on after either reply. A request frame announced above
// request_limit is refused and the connection closed, unread.

#include <encwire/encwire.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace encwire_tool {

using bytes_t = std::vector<std::uint8_t>;

inline constexpr std::size_t request_limit = std::size_t{64} * 1024;
inline constexpr std::size_t reply_limit = std::size_t{16} * 1024 * 1024;
inline constexpr std::uint8_t reply_ok = 0;
inline constexpr std::uint8_t reply_rejected = 1;

// The service's headers for a session: stand-ins for VPS, SPS and PPS that
// depend on the request alone, so that equal requests get equal replies.
encwire::sample_headers_t headers_for(encwire::session_params_t const& params);

// Appends the whole reply frame, its length included, to the request whose
// payload is the `size` bytes at `request`. Returns the rejection's text, or
// nothing when the request was accepted.
std::string append_reply(std::uint8_t const* request, std::size_t size, bytes_t& out);

struct reply_t {
    bool accepted = false;
    encwire::sample_headers_t headers;  // when accepted
    std::string rejection;              // when not
};

// A reply frame's payload; vexo::parse_error_t when it is none.
reply_t parse_reply(bytes_t const& payload);

}  // namespace encwire_tool
