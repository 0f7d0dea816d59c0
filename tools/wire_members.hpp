#pragma once

// The messages' bodies as the tool reads them: which member an offset in an
// encoding falls in, from the message's member list (for decode errors that
// name the member as well as the offset), and a reply's body read as it is.

#include <cstddef>
#include <string>

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <vexo/bytes.hpp>

namespace encwire_tool {

// "common.width", "flag", "opt_u32_1", "header_2", ... for an offset in an
// encoding of session_params_t or sample_headers_t as far as `wire` goes; ""
// past its members.
std::string session_params_member_at(vexo::bytes_t const& wire, std::size_t offset);
std::string sample_headers_member_at(vexo::bytes_t const& wire, std::size_t offset);

// `message` with the member named after its "offset N": "... at offset 20
// (flag) is 2, not 0 or 1". Unchanged when it names no offset.
std::string with_member(std::string const& message, vexo::bytes_t const& wire,
                        std::string (*member_at)(vexo::bytes_t const&, std::size_t));

// A reply's body, its status byte first, whatever the status says.
struct reply_body_t {
    encwire::reply_status_t status = encwire::reply_status_t::ok;
    encwire::sample_headers_t headers;  // for ok
    std::string text;                   // for the others
};

// The body as it is, with no header to say its version: what decode shows
// for a bare reply, and send --raw for a reply without a header (a service
// of protocol version 1). vexo::parse_error_t for an empty body, a status
// above 3, or headers that do not decode (naming the member).
reply_body_t read_reply_body(vexo::byte_view_t body);

// Whether a frame's payload starts with this protocol's message header, as
// the service tells: a peer of protocol version 1 sends none.
bool has_message_header(vexo::byte_view_t payload);

// The reply in a reply message, its header included, read across versions
// by the rule (encwire::parse_reply), whatever its status: the service's
// version not supported or malformed is a reply like the others here.
// vexo::parse_error_t when the bytes are no reply, or hold accepted headers
// of a layout this build does not read.
reply_body_t read_reply_message(vexo::byte_view_t payload);

// "ok", "rejected", "version_not_supported", "malformed": as the JSON
// output names them, after reply_status_t.
char const* status_name(encwire::reply_status_t status);

}  // namespace encwire_tool
