#pragma once

// The service protocol, spoken between an encoding service and its clients
// over a stream of vexo frames (a 32-bit little-endian length, then the
// payload). Each payload is a message: vexo's message header (schema
// protocol_schema, "EW" on the wire; the message type; the version the
// sender wrote; its layout's fingerprint; the body length), then the body.
//
//   request   message type 1, at most request_limit bytes: an encoded
//             session_params_t
//   reply     message type 2, at most reply_limit bytes: a reply_status_t
//             byte, then for ok the encoded sample_headers_t chosen for the
//             session, else the text that says why
//   health request  message type 3, version 1, an empty body
//   health reply    message type 4, version 1, one health_status_t byte
//   call request    message type 5, at most request_limit bytes: a
//                   call_request_t, a call's id (u64), its deadline in
//                   milliseconds (u32, 0: none of its own), then a whole
//                   request message, header included
//   call reply      message type 6, at most reply_limit bytes: a
//                   call_reply_t, the call's id (u64), then a whole reply
//                   message of any status, header included
//
// The health messages are fixed bytes, so that a load balancer can send and
// match them as they are (HAProxy's tcp-check send-binary / expect binary):
//
//   health request   0e000000 4557 0300 0100 91d98cdf 00000000
//   health reply     0f000000 4557 0400 0100 0533ef0d 01000000 01  (serving)
//                    0f000000 4557 0400 0100 0533ef0d 01000000 02  (draining)
//
// (the frame's length, then the header: schema, type, version, fingerprint,
// body length; then the reply's status byte). The service answers a health
// request itself, in the order of the connection's replies, never through
// the handler: serving, or draining from the moment it begins to stop (a
// balancer then sends new connections elsewhere while this one finishes).
//
// The connection goes on after any reply, and replies come in the order of
// the requests. A service refuses a request frame announced above
// request_limit and closes the connection after the replies before it.
//
// Calls are answered as they finish, each by its id, beside the in-order
// replies to the other frames (which keep their order among themselves):
// a slow call holds up no other. The enclosed request keeps its own rule
// of versions. A service that predates calls answers a call request as any
// message of a type it does not know: a plain reply, malformed, in order;
// a client that sees one knows the service is older, and sends it plain
// requests instead. A call request too broken to name its call (shorter
// than its id and deadline, its enclosed message not the rest) is answered
// so too.
//
// Peers of other versions: a body written at an older version lacks the
// members added since, which take their defaults; one written at a newer
// version is read as far as the reader knows and the rest skipped (see
// <vexo/message.hpp>). A request from a client of protocol version 1,
// without a header, is answered in that version's format: status 1 and a
// text saying which protocol version the service needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/export.hpp>
#include <vexo/bytes.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

// 1 had no message header; 2 puts one ahead of every request and reply.
inline constexpr unsigned int protocol_version = 2;
// The protocol's marker in every message header: "EW".
inline constexpr std::uint16_t protocol_schema = 0x5745;

// The message types; 7 and up are free for more.
enum class message_type_t : std::uint16_t {
    session_request = 1,
    session_reply = 2,
    health_request = 3,
    health_reply = 4,
    call_request = 5,
    call_reply = 6,
};

// A health reply's body, with gRPC's health-checking numbers (SERVING = 1,
// NOT_SERVING = 2).
enum class health_status_t : std::uint8_t {
    serving = 1,
    // Stopping: it still answers, but wants no new connections.
    draining = 2,
};

inline constexpr std::size_t request_limit = std::size_t{64} * 1024;
inline constexpr std::size_t reply_limit = std::size_t{16} * 1024 * 1024;

// The first byte of a reply's body.
enum class reply_status_t : std::uint8_t {
    ok = 0,
    // The service will not serve this session: its text says why
    // ("bad encwire::profile_t value 7", or the codec's message).
    rejected = 1,
    // The service reads other versions of the request: its text names them.
    version_not_supported = 2,
    // The frame was no request message (a broken header, another type).
    malformed = 3,
    // The service had no room for the request and did not hand it to its
    // handler: it may be sent again at once, elsewhere or after a wait,
    // whatever the request does.
    busy = 4,
};

// "ok", "rejected", "version_not_supported", "malformed", "busy": the
// status's name in messages and in the tool's JSON; "unknown" for a number
// that is no status.
inline char const* reply_status_name(reply_status_t status) noexcept {
    switch (status) {
        case reply_status_t::ok:
            return "ok";
        case reply_status_t::rejected:
            return "rejected";
        case reply_status_t::version_not_supported:
            return "version_not_supported";
        case reply_status_t::malformed:
            return "malformed";
        case reply_status_t::busy:
            return "busy";
    }
    return "unknown";
}

// Whether a frame's payload starts as a message of this protocol does (its
// schema, and room for a whole header): a client or service of protocol
// version 1 sends none. Says nothing of the rest of the header.
inline bool has_message_header(vexo::byte_view_t payload) noexcept {
    return payload.size >= vexo::message_header_size &&
           (payload.data[0] | payload.data[1] << 8) == protocol_schema;
}

// A reply: its status, with the sample headers for ok or the service's text
// for any other status. parse_reply, client_t::request and
// tls_client_t::request return only ok or rejected replies: they raise the
// other statuses as reply_error_t.
class ENCWIRE_EXPORT reply_t {
  public:
    // An ok reply with its headers.
    explicit reply_t(sample_headers_t headers);
    // A reply of `status` with the service's text. std::invalid_argument
    // for ok, which carries headers, or a number that is no status.
    reply_t(reply_status_t status, std::string text);
    reply_t(reply_t const&);
    reply_t(reply_t&&) noexcept;
    reply_t& operator=(reply_t const&);
    reply_t& operator=(reply_t&&) noexcept;
    ~reply_t();

    reply_status_t status() const noexcept;
    // status() == ok.
    bool ok() const noexcept;
    // The headers of an ok reply; std::logic_error naming the status for any
    // other, a caller's mistake.
    sample_headers_t const& headers() const;
    // The service's text for a status other than ok; empty for ok. A view
    // into this reply, valid while it lives unchanged.
    std::string_view text() const noexcept;

    bool operator==(reply_t const& other) const;
    bool operator!=(reply_t const& other) const { return !(*this == other); }

  private:
    reply_status_t status_;
    std::variant<sample_headers_t, std::string> payload_;
};

// A reply other than ok or rejected: the service could not read the request
// as it was sent. status() says which; what() is the service's text.
class ENCWIRE_EXPORT reply_error_t : public std::runtime_error {
  public:
    reply_error_t(reply_status_t status, std::string const& text);
    reply_error_t(reply_error_t const&) = default;
    reply_error_t& operator=(reply_error_t const&) = default;
    ~reply_error_t() override;
    reply_status_t status() const noexcept;

  private:
    reply_status_t status_;
};

// The service reads other versions of the protocol or of the request (it is
// older, or newer and no longer reads this one), or it disagrees on the
// layout of the same version.
class ENCWIRE_EXPORT version_not_supported_error_t : public reply_error_t {
  public:
    explicit version_not_supported_error_t(std::string const& text);
    version_not_supported_error_t(version_not_supported_error_t const&) = default;
    version_not_supported_error_t& operator=(version_not_supported_error_t const&) = default;
    ~version_not_supported_error_t() override;
};

// The service could not read the request as a message at all.
class ENCWIRE_EXPORT malformed_request_error_t : public reply_error_t {
  public:
    explicit malformed_request_error_t(std::string const& text);
    malformed_request_error_t(malformed_request_error_t const&) = default;
    malformed_request_error_t& operator=(malformed_request_error_t const&) = default;
    ~malformed_request_error_t() override;
};

// The service was full and answered without handing the request to its
// handler: sending it again is safe, whatever it asks for.
class ENCWIRE_EXPORT service_busy_error_t : public reply_error_t {
  public:
    explicit service_busy_error_t(std::string const& text);
    service_busy_error_t(service_busy_error_t const&) = default;
    service_busy_error_t& operator=(service_busy_error_t const&) = default;
    ~service_busy_error_t() override;
};

// The reply in a reply frame's payload: ok with the headers, or rejected
// with the text. version_not_supported_error_t,
// malformed_request_error_t or service_busy_error_t for those statuses, and
// version_not_supported_error_t for a reply without a message header (a
// service of protocol version 1); vexo::parse_error_t when the bytes are no
// reply: a broken header, another message type, another status, or headers
// that do not decode.
ENCWIRE_EXPORT reply_t parse_reply(vexo::byte_view_t payload);

// The reply in a reply frame's payload as parse_reply reads it, but whatever
// its status: version_not_supported, malformed and busy are replies with
// the service's text here, for a program that shows what came (a capture, a
// raw exchange). vexo::parse_error_t for bytes that are no reply message
// (none without a header among them, with parse_reply's message), and for
// ok headers of a layout this build does not read.
ENCWIRE_EXPORT reply_t parse_reply_any_status(vexo::byte_view_t payload);

// A reply's body alone, its status byte first, without a message header to
// give its version, whatever its status: a reply as a service of protocol
// version 1 sent it, or a body cut out of a message. vexo::parse_error_t for
// an empty body, a status above 4, or headers that do not decode, naming
// the member ("at offset 4 (header_1)").
ENCWIRE_EXPORT reply_t parse_reply_body(vexo::byte_view_t body);

// Appends a whole request frame for `params`, its header included, to `out`.
ENCWIRE_EXPORT void append_request(std::vector<std::uint8_t>& out, session_params_t const& params);

// A request frame that a service cannot take, and how it answers it.
class ENCWIRE_EXPORT request_error_t : public vexo::parse_error_t {
  public:
    request_error_t(reply_status_t status, bool headerless, std::string const& what);
    request_error_t(request_error_t const&) = default;
    request_error_t& operator=(request_error_t const&) = default;
    ~request_error_t() override;
    // rejected, version_not_supported or malformed.
    reply_status_t status() const noexcept;
    // From a client of protocol version 1, which reads replies without a
    // header.
    bool headerless() const noexcept;

  private:
    reply_status_t status_;
    bool headerless_;
};

// The session in a request frame's payload, read across versions by the
// rule. request_error_t when there is none: rejected for a body that does
// not decode (with the codec's message) and for a request without a header
// (one whose body length is not the rest of the payload is none: it is a
// body as protocol version 1 sent it), version_not_supported for a version
// this build cannot read, malformed for anything else.
ENCWIRE_EXPORT session_params_t parse_request(vexo::byte_view_t payload);

// Append a whole reply frame, its header included, to `out`, which may
// already hold frames. A reply whose payload would exceed reply_limit raises
// std::length_error; on that or any other failure `out` is left as it was.
ENCWIRE_EXPORT void append_reply(std::vector<std::uint8_t>& out, sample_headers_t const& headers);
ENCWIRE_EXPORT void append_rejection(std::vector<std::uint8_t>& out, std::string const& text);
// The reply of a service with no room for the request: status busy, with
// the text "the service is busy".
ENCWIRE_EXPORT void append_busy(std::vector<std::uint8_t>& out);
// The reply to a request that parse_request refused, in the format its
// sender reads.
ENCWIRE_EXPORT void append_refusal(std::vector<std::uint8_t>& out, request_error_t const& error);

// Appends a whole health request frame (the fixed bytes above) to `out`.
ENCWIRE_EXPORT void append_health_request(std::vector<std::uint8_t>& out);
// Appends a whole health reply frame with `status` to `out`.
ENCWIRE_EXPORT void append_health_reply(std::vector<std::uint8_t>& out, health_status_t status);

// Whether a request frame's payload is a health request: a message of this
// protocol (its body length the rest of the payload) of type 3, at version
// 1 with its fingerprint and no body, or at a later version (which may add
// a body, then ignored). Cheap: a service asks it of every frame.
ENCWIRE_EXPORT bool is_health_request(vexo::byte_view_t payload) noexcept;

// The status in a health reply frame's payload. version_not_supported_error_t
// for a reply without a message header (a service of protocol version 1,
// which has no health messages), or for a health reply of another version's
// layout; vexo::parse_error_t for anything else that is no health reply: a
// broken header, another message type, a body that is not one byte, a
// status other than 1 or 2.
ENCWIRE_EXPORT health_status_t parse_health_reply(vexo::byte_view_t payload);

// Appends a whole call request frame: `params` as a request message,
// enclosed with the call's id and deadline (in milliseconds from when the
// service reads it; 0: the service's own bound).
ENCWIRE_EXPORT void append_call_request(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                                        std::uint32_t deadline_ms, session_params_t const& params);

// Whether a frame's payload is a call request by its header: a message of
// this protocol (its body length the rest of the payload) of type 5. Cheap:
// a service asks it of every frame.
ENCWIRE_EXPORT bool is_call_request(vexo::byte_view_t payload) noexcept;

// A call request's parts, viewed in its frame's payload.
struct call_request_view_t {
    std::uint64_t call_id = 0;
    std::uint32_t deadline_ms = 0;
    // The enclosed request message, as a request frame's payload holds one:
    // for parse_request.
    vexo::byte_view_t request;
};

// The call in a call request frame's payload, read by the rule of its
// versions (a later version's members after the enclosed message are
// skipped). request_error_t when it names no call: version_not_supported
// for a version this build cannot read, malformed for anything else (a
// body shorter than its id and deadline, an enclosed message shorter than
// a header or whose length disagrees with the body's).
ENCWIRE_EXPORT call_request_view_t parse_call_request(vexo::byte_view_t payload);

// Append a whole call reply frame for the call `call_id`, as append_reply,
// append_rejection, append_busy and append_refusal do for a request; the
// reply message inside always has its header. A frame whose payload would
// exceed reply_limit raises std::length_error; on that or any other
// failure `out` is left as it was.
ENCWIRE_EXPORT void append_call_reply(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                                      sample_headers_t const& headers);
ENCWIRE_EXPORT void append_call_rejection(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                                          std::string const& text);
ENCWIRE_EXPORT void append_call_busy(std::vector<std::uint8_t>& out, std::uint64_t call_id);
ENCWIRE_EXPORT void append_call_refusal(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                                        request_error_t const& error);

// A call reply's parts, viewed in its frame's payload.
struct call_reply_view_t {
    std::uint64_t call_id = 0;
    // The enclosed reply message: for parse_reply.
    vexo::byte_view_t reply;
};

// The call's id and its reply in a call reply frame's payload, by the rule
// of its versions. vexo::parse_error_t for bytes that are no call reply (a
// broken header, another type, a body shorter than its id, an enclosed
// message whose length disagrees with the body's), version_error_t for a
// version this build cannot read.
ENCWIRE_EXPORT call_reply_view_t parse_call_reply(vexo::byte_view_t payload);

}  // namespace encwire

namespace encwire::detail {

// A message type's traits from its member list: each member's "since"
// version, and the version written (the last member's).
template <class T, message_type_t Type>
struct listed_message_traits_t {
    static constexpr std::uint16_t schema = protocol_schema;
    static constexpr std::uint16_t type = static_cast<std::uint16_t>(Type);
    static constexpr std::uint16_t version = vexo::latest_since<T>();
    static constexpr auto since = vexo::since_of<T>();
};

}  // namespace encwire::detail

namespace vexo {

// The request, and the reply's headers after its status byte.
template <>
struct message_traits_t<encwire::session_params_t>
    : encwire::detail::listed_message_traits_t<encwire::session_params_t,
                                               encwire::message_type_t::session_request> {};

template <>
struct message_traits_t<encwire::sample_headers_t>
    : encwire::detail::listed_message_traits_t<encwire::sample_headers_t,
                                               encwire::message_type_t::session_reply> {};

// A call request and a call reply.
template <>
struct message_traits_t<encwire::call_request_t>
    : encwire::detail::listed_message_traits_t<encwire::call_request_t,
                                               encwire::message_type_t::call_request> {};

template <>
struct message_traits_t<encwire::call_reply_t>
    : encwire::detail::listed_message_traits_t<encwire::call_reply_t,
                                               encwire::message_type_t::call_reply> {};

}  // namespace vexo
