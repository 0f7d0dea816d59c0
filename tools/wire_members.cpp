/*
 * Reads replies into encwire::reply_t, with or without a message header, and adds member names to
 * decode errors. A bare body goes through read_reply_body, which decodes accepted headers here and
 * passes a failure's text to with_member; a message with a header goes through read_reply_message,
 * which leaves the parsing to encwire::parse_reply. Both return a refusal as an ordinary reply and
 * keep vexo::parse_error_t for bytes that cannot be read as one.
 */
#include "wire_members.hpp"

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <vexo/codec.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

namespace encwire_tool {

// A plain function for one message type, so that its address fits with_member's `member_at`. The
// offset counts from the first byte of `wire`, so `wire` must be the same bytes the decoder was
// given.
std::string session_params_member_at(vexo::bytes_t const& wire, std::size_t offset) {
    return member_at_offset<encwire::session_params_t>(wire, offset);
}

std::string sample_headers_member_at(vexo::bytes_t const& wire, std::size_t offset) {
    return member_at_offset<encwire::sample_headers_t>(wire, offset);
}

std::string with_member(std::string const& message, vexo::bytes_t const& wire,
                        std::string (*member_at)(vexo::bytes_t const&, std::size_t)) {
    std::string const marker = "offset ";
    std::size_t const at = message.find(marker);
    if (at == std::string::npos) {
        return message;
    }
    std::size_t end = at + marker.size();
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
        ++end;
    }
    // "offset " with no digit after it: stoul would throw on the empty string.
    if (end == at + marker.size()) {
        return message;
    }
    std::string const member =
        member_at(wire, std::stoul(message.substr(at + marker.size(), end - at - marker.size())));
    if (member.empty()) {
        return message;
    }
    return message.substr(0, end) + " (" + member + ")" + message.substr(end);
}

encwire::reply_t read_reply_body(vexo::byte_view_t body) {
    if (body.size == 0) {
        throw vexo::parse_error_t("encwire: an empty reply, without its status byte");
    }
    std::uint8_t const status = body.data[0];
    // Checked before the casts below, so that they only see values up to busy.
    if (status > static_cast<std::uint8_t>(encwire::reply_status_t::busy)) {
        throw vexo::parse_error_t("encwire: a reply with status " + std::to_string(status) +
                                  ", not 0 to 4");
    }
    // For a refusal the rest of the body is its text, empty when the status byte stands alone.
    if (status != static_cast<std::uint8_t>(encwire::reply_status_t::ok)) {
        return {static_cast<encwire::reply_status_t>(status),
                std::string(body.begin() + 1, body.end())};
    }
    // The status byte is left out, so offset 0 in a decode error is body byte 1. with_member gets
    // this same vector, which keeps offsets and members in step.
    vexo::bytes_t const headers(body.begin() + 1, body.end());
    try {
        return encwire::reply_t(vexo::decode<encwire::sample_headers_t>(headers));
    } catch (vexo::parse_error_t const& error) {
        throw vexo::parse_error_t("encwire: a reply's headers: " +
                                  with_member(error.what(), headers, sample_headers_member_at));
    }
}

bool has_message_header(vexo::byte_view_t payload) {
    // The size test comes first, so a short payload is never indexed. The schema is little-endian:
    // bytes 0x34 0x12 would read as 0x1234.
    return payload.size >= vexo::message_header_size &&
           (payload.data[0] | payload.data[1] << 8) == encwire::protocol_schema;
}

// Tells a refusal that was sent from an error raised while parsing by comparing the byte after the
// header with the error's status. If that byte says ok but the error says malformed, the result is
// a parse_error_t. The size is tested before that byte is read, as a payload may end with its
// header.
encwire::reply_t read_reply_message(vexo::byte_view_t payload) {
    try {
        return encwire::parse_reply(payload);
    } catch (encwire::reply_error_t const& error) {
        // Raised too for a reply without a header and for accepted headers
        // this build cannot read: no status the service sent.
        if (!has_message_header(payload) || payload.size == vexo::message_header_size ||
            payload.data[vexo::message_header_size] != static_cast<std::uint8_t>(error.status())) {
            throw vexo::parse_error_t(error.what());
        }
        return {error.status(), error.what()};
    }
}

char const* status_name(encwire::reply_status_t status) {
    switch (status) {
        case encwire::reply_status_t::ok:
            return "ok";
        case encwire::reply_status_t::rejected:
            return "rejected";
        case encwire::reply_status_t::version_not_supported:
            return "version_not_supported";
        case encwire::reply_status_t::malformed:
            return "malformed";
        case encwire::reply_status_t::busy:
            return "busy";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new status lacks a case.
    return "unknown";
}

}  // namespace encwire_tool
