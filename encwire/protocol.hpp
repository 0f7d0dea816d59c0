#pragma once

// The service protocol, spoken between an encoding service and its clients
// over a stream of vexo frames (a 32-bit little-endian length, then the
// payload):
//
//   request   one frame: an encoded session_params_t, at most request_limit
//             bytes
//   reply     one frame, at most reply_limit bytes: reply_status_t::ok and
//             the encoded sample_headers_t chosen for the session, or
//             reply_status_t::rejected and the text of the rejection
//             ("bad encwire::profile_t value 7", or the codec's message)
//
// The connection goes on after either reply, and replies come in the order
// of the requests. A service refuses a request frame announced above
// request_limit and closes the connection after the replies before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/export.hpp>

namespace encwire {

inline constexpr std::size_t request_limit = std::size_t{64} * 1024;
inline constexpr std::size_t reply_limit = std::size_t{16} * 1024 * 1024;

// The first byte of a reply's payload.
enum class reply_status_t : std::uint8_t {
    ok = 0,
    rejected = 1,
};

// A reply: the headers, or the rejection's text.
struct reply_t {
    bool accepted = false;
    sample_headers_t headers;  // when accepted
    std::string rejection;     // when not
};

// The reply in the `size` bytes of a reply frame's payload. vexo::parse_error_t
// when they are none: empty, another status, or headers that do not decode.
ENCWIRE_EXPORT reply_t parse_reply(std::uint8_t const* payload, std::size_t size);

// Append a whole reply frame, its header included, to `out`, which may
// already hold frames. A reply whose payload would exceed reply_limit raises
// std::length_error; on that or any other failure `out` is left as it was.
ENCWIRE_EXPORT void append_reply(std::vector<std::uint8_t>& out, sample_headers_t const& headers);
ENCWIRE_EXPORT void append_rejection(std::vector<std::uint8_t>& out, std::string const& text);

}  // namespace encwire
