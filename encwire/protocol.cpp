/*
 * Writes and reads the framed messages of a session protocol: requests, replies, calls that carry
 * either one under an id, and health messages. The append functions add one frame behind what
 * `out` holds and cut it off again if anything throws after the frame is begun. A service has to
 * try is_health_request and is_call_request before parse_request, which refuses both kinds. The
 * request_error_t that parsing throws goes to append_refusal, or to append_call_refusal inside a
 * call. The call parsers only unwrap: they return a view into the payload, whose inner message
 * then goes to parse_request or parse_reply.
 */
#include <encwire/protocol.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <encwire/detail/hex.hpp>
#include <encwire/detail/wire_members.hpp>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

namespace {

// The types are kept as 16-bit numbers because they are compared both with header.type and with
// the two raw type bytes at offset 2 of a payload.
constexpr std::uint16_t request_type = static_cast<std::uint16_t>(message_type_t::session_request);
constexpr std::uint16_t reply_type = static_cast<std::uint16_t>(message_type_t::session_reply);
constexpr std::uint16_t call_request_type =
    static_cast<std::uint16_t>(message_type_t::call_request);
constexpr std::uint16_t call_reply_type = static_cast<std::uint16_t>(message_type_t::call_reply);

// The unsigned little-endian integer of `bytes` bytes at `at`.
std::uint32_t little_endian(std::uint8_t const* at, int bytes) noexcept {
    std::uint32_t value = 0;
    // Runs from the highest byte down, so each step shifts what came before. The bytes 45 57 03 00
    // give 0, 3, 0x357 and then 0x35745, which is 218949. More than 4 bytes would push the high
    // ones out of the 32-bit result.
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// Whether a request payload is a message: its schema, and a body length
// that is the rest of the frame. A body as protocol version 1 sent it may
// begin with the schema's bytes (a timescale of 218949 reads "EW", type 3),
// but its bytes 10 to 13 are then its own members, which hardly ever give
// its length: such a payload is read as that version's body.
bool is_message(vexo::byte_view_t payload) noexcept {
    // Has to come first: the length field at offset 10 may be read only once a header is known to
    // be there.
    if (!has_message_header(payload)) {
        return false;
    }
    return little_endian(payload.data + 10, 4) == payload.size - vexo::message_header_size;
}

// Appends a frame: when `with_header`, a reply message's header, then the
// status byte and what `write_body` appends. When that is over reply_limit
// or anything throws, `out` is left as it was: a service never sends a reply
// its clients must refuse, nor half of one. The size is taken once written:
// sizing a mapped value first would copy it.
template <typename write_t>
void append_reply_frame(std::vector<std::uint8_t>& out, reply_status_t status, bool with_header,
                        write_t write_body) {
    // A position and not a pointer, because the appends below may reallocate `out`.
    std::size_t const start = vexo::begin_frame(out);
    try {
        std::size_t const header_at = out.size();
        if (with_header) {
            out.resize(header_at + vexo::message_header_size);
        }
        // The status byte is part of the message body, so it stands behind the header space and is
        // counted in the header's body length. Without a header it is the first byte of the
        // payload.
        out.push_back(static_cast<std::uint8_t>(status));
        write_body();
        std::size_t const payload = out.size() - start - vexo::frame_header_size;
        // The limit covers the message header, the status byte and the body, but not the frame
        // header. A payload of exactly reply_limit bytes still passes.
        if (payload > reply_limit) {
            throw std::length_error("encwire: a reply of " + std::to_string(payload) +
                                    " bytes exceeds the limit of " + std::to_string(reply_limit) +
                                    " bytes");
        }
        // Filled in only now, when the body length is known. For the busy text of 19 bytes the
        // length is 20, as the status byte counts. The address is taken from out.data() afresh,
        // since write_body may have moved the buffer.
        if (with_header) {
            auto const body = static_cast<std::uint32_t>(payload - vexo::message_header_size);
            vexo::write_message_header(out.data() + header_at,
                                       vexo::message_header_of<sample_headers_t>(body));
        }
        vexo::finish_frame(out, start);
    } catch (...) {
        // Shrinking back to `start` drops the frame header too, so frames appended earlier stay
        // intact and the next one can follow them directly.
        out.resize(start);
        throw;
    }
}

// The text goes out as raw bytes without a length of its own: the reader takes everything after
// the status byte as text. An empty text leaves the status byte alone.
void append_text_reply(std::vector<std::uint8_t>& out, reply_status_t status, bool with_header,
                       std::string_view text) {
    append_reply_frame(out, status, with_header,
                       [&] { out.insert(out.end(), text.begin(), text.end()); });
}

// What a busy service says, to a plain request and to a call.
constexpr std::string_view busy_text = "the service is busy";

// A call's body starts with the id at offset 0. In a request the deadline follows at offset 8 and
// the enclosed message at 12; in a reply the enclosed message starts at 8. The append and parse
// functions both take their offsets from these sizes, so a change here changes the wire layout.
constexpr std::size_t call_id_size = 8;
constexpr std::size_t call_deadline_size = 4;

// Lowest byte first, the reverse of little_endian: 4000 (0x0fa0) in 4 bytes becomes a0 0f 00 00.
// `bytes` must not exceed 8, as a shift by 64 or more is undefined.
void store_little_endian(std::uint8_t* at, std::uint64_t value, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t little_endian_64(std::uint8_t const* at) noexcept {
    return static_cast<std::uint64_t>(little_endian(at + 4, 4)) << 32 | little_endian(at, 4);
}

// Appends a call reply frame: its header and the call's id, then the reply
// message (header, status byte, what `write_body` appends). The whole frame
// is held to reply_limit; `out` is left as it was on any failure.
template <typename write_t>
void append_call_reply_frame(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                             reply_status_t status, write_t write_body) {
    std::size_t const start = vexo::begin_frame(out);
    try {
        std::size_t const call_at = out.size();
        // Makes room for both headers and the id in one step; the headers are filled in last, from
        // inside out. The bytes then run: call header, id, reply header, status byte, body.
        out.resize(call_at + vexo::message_header_size + call_id_size + vexo::message_header_size);
        store_little_endian(out.data() + call_at + vexo::message_header_size, call_id, 8);
        std::size_t const reply_at = call_at + vexo::message_header_size + call_id_size;
        out.push_back(static_cast<std::uint8_t>(status));
        write_body();
        std::size_t const payload = out.size() - start - vexo::frame_header_size;
        // Checked before the lengths are narrowed to 32 bits for the two headers. The call's own
        // header and id count too, so the largest reply that fits in a call is smaller than the
        // largest plain one.
        if (payload > reply_limit) {
            throw std::length_error("encwire: a call reply of " + std::to_string(payload) +
                                    " bytes exceeds the limit of " + std::to_string(reply_limit) +
                                    " bytes");
        }
        // The inner length counts what follows the reply's header, the outer one what follows the
        // call's header. A busy reply has an inner length of 20 (status byte and 19 characters)
        // and an outer one of 8 for the id, plus one header size, plus 20.
        vexo::write_message_header(
            out.data() + reply_at,
            vexo::message_header_of<sample_headers_t>(
                static_cast<std::uint32_t>(out.size() - reply_at - vexo::message_header_size)));
        vexo::write_message_header(out.data() + call_at,
                                   vexo::message_header_of<call_reply_t>(static_cast<std::uint32_t>(
                                       out.size() - call_at - vexo::message_header_size)));
        vexo::finish_frame(out, start);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// Used for the replies to a call that carry a text; the status byte ahead of the text tells the
// reader not to look for sample headers.
void append_call_text_reply(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                            reply_status_t status, std::string_view text) {
    append_call_reply_frame(out, call_id, status,
                            [&] { out.insert(out.end(), text.begin(), text.end()); });
}

// The enclosed message that starts at `at` with `size` bytes after it in a
// carrier's body: the bytes its header announces, which at the carrier's
// own version are all of them, at a later one the first (the carrier's
// later members follow). Empty when it is shorter than a header or
// announces what is not there.
std::optional<vexo::byte_view_t> enclosed_at(std::uint8_t const* at, std::size_t size,
                                             bool whole) noexcept {
    // Guards the read of the length field below, which lies inside the header. A carrier that ends
    // right after its own members comes here with size 0 and gives an empty result.
    if (size < vexo::message_header_size) {
        return std::nullopt;
    }
    std::size_t const announced = vexo::message_header_size + little_endian(at + 10, 4);
    // With an announced body of 30 bytes and 35 present after the header, a carrier read whole is
    // refused, while a later version's yields the first 30 and leaves 5 unread. With only 20
    // present both are refused.
    if (whole ? announced != size : announced > size) {
        return std::nullopt;
    }
    // The view ends where the announced body ends, so its length field matches its size, as
    // is_message demands when the view is passed on to parse_request.
    return vexo::byte_view_t{at, announced};
}

// What a call message's header says of its version: whether its body is of
// this build's layout, which reads it whole (else a later version's, read
// as far as known); a version it cannot read raises what `fail` makes.
template <class T, class Fail>
bool read_whole(vexo::message_header_t const& header, char const* what, Fail fail) {
    using traits = vexo::message_traits_t<T>;
    // Version 0 is refused outright. A version up to this build's must carry the fingerprint known
    // for it; a later one is let through unchecked, since this build has no fingerprint to compare
    // it with. `fail` must throw: if it returned, the refused header would be treated as readable.
    if (header.version == 0 || (header.version <= traits::version &&
                                header.fingerprint != vexo::fingerprint<T>(header.version))) {
        fail(std::string("encwire: a ") + what + " of version " + std::to_string(header.version) +
             " with a layout this build does not read (fingerprint " +
             detail::hex32(header.fingerprint) + ")");
    }
    // The result goes to enclosed_at as `whole`: true demands that the enclosed message fill the
    // body exactly, false tolerates bytes behind it.
    return header.version <= traits::version;
}

constexpr std::uint16_t health_request_type =
    static_cast<std::uint16_t>(message_type_t::health_request);
constexpr std::uint16_t health_reply_type =
    static_cast<std::uint16_t>(message_type_t::health_reply);
// Both health messages are at version 1 and have no struct of their own:
// their fingerprints are folded as vexo::fingerprint folds a message's
// members, here none (the request) and one unsigned byte (the reply).
constexpr std::uint16_t health_version = 1;
// Both ends compare these values for equality at version 1, so changing a folded code, or the
// order of folding, makes this build and its peers refuse each other's health messages.
constexpr std::uint32_t health_request_fingerprint = vexo::detail::fold_code(
    vexo::detail::fold_code(vexo::detail::fold_code(vexo::detail::fingerprint_basis, 3), 0x600u),
    0x700u);
constexpr std::uint32_t health_reply_fingerprint = vexo::detail::fold_code(
    vexo::detail::fold_code(
        vexo::detail::fold_code(vexo::detail::fold_code(vexo::detail::fingerprint_basis, 4),
                                0x601u),
        0x101u),
    0x700u);

// Appends a frame holding a health message of `type` with `body`.
void append_health_frame(std::vector<std::uint8_t>& out, std::uint16_t type,
                         std::uint32_t fingerprint, std::uint8_t const* body, std::size_t size) {
    // The size is known beforehand here, so the header can be written ahead of the body. A health
    // request passes nullptr and 0, which is an empty range and appends nothing.
    std::size_t const start = vexo::begin_frame(out);
    try {
        std::size_t const header_at = out.size();
        out.resize(header_at + vexo::message_header_size);
        vexo::write_message_header(
            out.data() + header_at,
            {protocol_schema, type, health_version, fingerprint, static_cast<std::uint32_t>(size)});
        out.insert(out.end(), body, body + size);
        vexo::finish_frame(out, start);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// The reply in `body`, its status byte first, whatever the status; an ok
// reply's headers read by `read_headers` from the bytes after the status.
template <typename read_headers_t>
reply_t read_reply_body(vexo::byte_view_t body, read_headers_t read_headers) {
    // Has to precede the read of the status byte; it also keeps `body.size - 1` below from
    // wrapping around.
    if (body.size == 0) {
        throw vexo::parse_error_t("encwire: an empty reply, without its status byte");
    }
    std::uint8_t const status = body.data[0];
    // Checked before the cast, so no reply_t is made from a number outside the enumeration; a
    // status byte of 5 ends here.
    if (status > static_cast<std::uint8_t>(reply_status_t::busy)) {
        throw vexo::parse_error_t("encwire: a reply with status " + std::to_string(status) +
                                  ", not 0 to 4");
    }
    vexo::byte_view_t const rest{body.data + 1, body.size - 1};
    // For any status but ok, read_headers isn't called and the remaining bytes are copied as text,
    // so the reply outlives the payload. No bytes at all give an empty text.
    if (status != static_cast<std::uint8_t>(reply_status_t::ok)) {
        return {static_cast<reply_status_t>(status), std::string(rest.begin(), rest.end())};
    }
    return reply_t(read_headers(rest));
}

// The reply in a reply message, whatever its status.
// version_not_supported_error_t for a payload without a header (a service
// of protocol version 1) and for ok headers of a layout this build does not
// read; vexo::parse_error_t for bytes that are no reply.
reply_t read_reply_message(vexo::byte_view_t payload) {
    // Only a missing header is treated as a sign of version 1. Its reply is quoted if the first
    // byte is the rejected status, since that text may tell the user why the service refused.
    if (!has_message_header(payload)) {
        std::string said;
        if (payload.size > 0 &&
            payload.data[0] == static_cast<std::uint8_t>(reply_status_t::rejected)) {
            // Quoted in part: it is the service's text, of any size.
            std::size_t const size = payload.size - 1;
            // A text of 1500 bytes is cut to 1024 and followed by its full size; one of 1024 bytes
            // or fewer is quoted whole.
            std::size_t const shown = std::min<std::size_t>(size, 1024);
            said = ": it answered \"" +
                   std::string(payload.begin() + 1, payload.begin() + 1 + shown) +
                   (shown < size ? "...\" (" + std::to_string(size) + " bytes)" : "\"");
        }
        throw version_not_supported_error_t(
            "encwire: the service replied without a message header, as a service of protocol "
            "version 1 does; this client speaks version " +
            std::to_string(protocol_version) + said);
    }
    vexo::message_header_t const header = vexo::read_message_header(payload);
    // A health or call reply is refused here too: a call reply has to go through parse_call_reply
    // first, which hands out the message inside it.
    if (header.type != reply_type) {
        throw vexo::parse_error_t("encwire: a message of type " + std::to_string(header.type) +
                                  " where a reply (type 2) was expected");
    }
    return read_reply_body(
        {payload.data + vexo::message_header_size, header.body_size},
        [&header](vexo::byte_view_t headers) {
            // The header is passed along because its version and fingerprint decide how the
            // headers are read. This runs for an ok status only, so a service with an unknown
            // headers layout can still have its refusals read.
            try {
                return vexo::decode_message_body<sample_headers_t>(header, headers);
            } catch (vexo::version_error_t const& error) {
                throw version_not_supported_error_t(std::string("encwire: the reply's headers: ") +
                                                    error.what());
            } catch (vexo::parse_error_t const& error) {
                throw vexo::parse_error_t(std::string("encwire: a reply's headers: ") +
                                          error.what());
            }
        });
}

// For requests that are answered with a message header. Being noreturn, it lets the parsers below
// end in a handler without a return value.
[[noreturn]] void throw_bad_request(reply_status_t status, std::string const& what) {
    throw request_error_t(status, false, what);
}

}  // namespace

// Status and payload go together: ok holds sample_headers_t, every other status a string. Both
// constructors keep this rule, and headers() relies on it when it picks the alternative by status.
reply_t::reply_t(sample_headers_t headers)
    : status_(reply_status_t::ok), payload_(std::move(headers)) {}

reply_t::reply_t(reply_status_t status, std::string text)
    : status_(status), payload_(std::move(text)) {
    // Refuses ok, which would leave a text where headers are expected, and any number cast into
    // the enumeration from outside it. A status of 9 gives "a reply of status 9, which is no
    // status".
    if (status != reply_status_t::rejected && status != reply_status_t::version_not_supported &&
        status != reply_status_t::malformed && status != reply_status_t::busy) {
        throw std::invalid_argument(
            std::string("encwire: a reply of status ") +
            (status == reply_status_t::ok
                 ? "ok carries headers, not a text"
                 : std::to_string(static_cast<unsigned>(status)) + ", which is no status"));
    }
}

reply_t::reply_t(reply_t const&) = default;
// A moved-from reply keeps its status, and its payload stays the same alternative with a
// moved-from value, so the two still agree.
reply_t::reply_t(reply_t&&) noexcept = default;
// Copied aside first: a copy that fails part way (memory) would leave the
// new status over the old payload.
reply_t& reply_t::operator=(reply_t const& other) {
    // The temporary selects the move assignment, so this does not call itself. Only making the
    // copy can fail, and that happens before anything here is changed.
    if (this != &other) {
        *this = reply_t(other);
    }
    return *this;
}
reply_t& reply_t::operator=(reply_t&&) noexcept = default;
reply_t::~reply_t() = default;

reply_status_t reply_t::status() const noexcept {
    return status_;
}

bool reply_t::ok() const noexcept {
    return status_ == reply_status_t::ok;
}

// Calling this on a reply that is not ok is a logic error of the caller, who has to ask ok()
// first. The reference points into this reply and is valid only while the reply lives and is not
// assigned to.
sample_headers_t const& reply_t::headers() const {
    if (status_ != reply_status_t::ok) {
        // Quoted in part: the service's text may be of any size.
        auto const& text = std::get<std::string>(payload_);
        // A text of 250 characters is shown as its first 200 and three dots; one of exactly 200 is
        // shown whole.
        std::size_t const shown = std::min<std::size_t>(text.size(), 200);
        throw std::logic_error(std::string("encwire: a reply of status ") +
                               reply_status_name(status_) + " has no headers: \"" +
                               text.substr(0, shown) + (shown < text.size() ? "...\"" : "\""));
    }
    return std::get<sample_headers_t>(payload_);
}

// Empty for an ok reply as well as for a refusal without a text, so only status() tells the two
// apart. The view points into this reply and must not outlive it.
std::string_view reply_t::text() const noexcept {
    if (auto const* text = std::get_if<std::string>(&payload_)) {
        return *text;
    }
    return {};
}

bool reply_t::operator==(reply_t const& other) const {
    // The status is compared too, because two refusals may carry the same text under different
    // statuses.
    return status_ == other.status_ && payload_ == other.payload_;
}

reply_error_t::reply_error_t(reply_status_t status, std::string const& text)
    : std::runtime_error(text), status_(status) {}

reply_error_t::~reply_error_t() = default;

reply_status_t reply_error_t::status() const noexcept {
    return status_;
}

// Raised both for the status a service sent and for what this side finds itself, a reply without a
// header or with an unreadable layout. Catching it therefore does not prove that the service
// answered with that status.
version_not_supported_error_t::version_not_supported_error_t(std::string const& text)
    : reply_error_t(reply_status_t::version_not_supported, text) {}

version_not_supported_error_t::~version_not_supported_error_t() = default;

malformed_request_error_t::malformed_request_error_t(std::string const& text)
    : reply_error_t(reply_status_t::malformed, text) {}

malformed_request_error_t::~malformed_request_error_t() = default;

service_busy_error_t::service_busy_error_t(std::string const& text)
    : reply_error_t(reply_status_t::busy, text) {}

service_busy_error_t::~service_busy_error_t() = default;

// Being a vexo::parse_error_t, it is also taken by handlers for that type; a handler that needs
// the status for its answer has to name request_error_t first.
request_error_t::request_error_t(reply_status_t status, bool headerless, std::string const& what)
    : vexo::parse_error_t(what), status_(status), headerless_(headerless) {}

request_error_t::~request_error_t() = default;

reply_status_t request_error_t::status() const noexcept {
    return status_;
}

// True only for what parse_request found to be no message. append_refusal then leaves the header
// out of its answer, so that a version 1 client gets the form it knows.
bool request_error_t::headerless() const noexcept {
    return headerless_;
}

reply_t parse_reply(vexo::byte_view_t payload) {
    reply_t reply = read_reply_message(payload);
    // Three statuses become exceptions; ok and rejected are returned, so a caller still has to
    // check ok() before headers(). The texts are copied into the exceptions because `reply` is
    // destroyed as they leave.
    switch (reply.status()) {
        case reply_status_t::version_not_supported:
            throw version_not_supported_error_t(std::string(reply.text()));
        case reply_status_t::malformed:
            throw malformed_request_error_t(std::string(reply.text()));
        case reply_status_t::busy:
            throw service_busy_error_t(std::string(reply.text()));
        default:
            return reply;
    }
}

// Returns busy, malformed and version_not_supported as ordinary replies where parse_reply throws.
// The only reply_error_t that can arrive here is one raised by reading itself, and it becomes a
// parse error so that it is not mistaken for the service's answer.
reply_t parse_reply_any_status(vexo::byte_view_t payload) {
    try {
        return read_reply_message(payload);
    } catch (reply_error_t const& error) {
        // No status the service sent: no header, or headers this build
        // cannot read.
        throw vexo::parse_error_t(error.what());
    }
}

reply_t parse_reply_body(vexo::byte_view_t body) {
    // For a body without a message header: there is no version or fingerprint to check, so the
    // headers are decoded as this build's own layout. The status byte still comes first and is
    // judged by the same rules as in a message.
    return read_reply_body(body, [](vexo::byte_view_t headers) {
        try {
            return vexo::decode<sample_headers_t>(headers.data, headers.size);
        } catch (vexo::parse_error_t const& error) {
            throw vexo::parse_error_t("encwire: a reply's headers: " +
                                      detail::with_member<sample_headers_t>(error.what(), headers));
        }
    });
}

void append_request(std::vector<std::uint8_t>& out, session_params_t const& params) {
    std::size_t const start = vexo::begin_frame(out);
    try {
        // Writes the request's own message header along with its body, so only the frame is left
        // to finish. No size limit is applied here, unlike for replies.
        vexo::encode_message_into(out, params);
        vexo::finish_frame(out, start);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

session_params_t parse_request(vexo::byte_view_t payload) {
    // Past this test the announced body length equals the rest of the payload, so the body handed
    // to the decoder below covers exactly what was received.
    if (!is_message(payload)) {
        throw request_error_t(
            reply_status_t::rejected, true,
            "encwire: this service speaks protocol version " + std::to_string(protocol_version) +
                ", which puts a message header ahead of every request; this request has none, "
                "as a client of version 1 sends it");
    }
    vexo::message_header_t header;
    try {
        header = vexo::read_message_header(payload);
    } catch (vexo::parse_error_t const& error) {
        throw_bad_request(reply_status_t::malformed, error.what());
    }
    // A health request that is_health_request does not take, said as such.
    if (header.type == health_request_type &&
        (header.version == 0 ||
         (header.version == health_version && header.fingerprint != health_request_fingerprint))) {
        throw_bad_request(reply_status_t::version_not_supported,
                          "encwire: a health request of version " + std::to_string(header.version) +
                              " with a layout this build does not read (fingerprint " +
                              detail::hex32(header.fingerprint) + ")");
    }
    // A well-formed health request would end here as well, reported with a body of 0 bytes, which
    // is why is_health_request must be asked first. One of a later version passes this test and is
    // refused by its type just below.
    if (header.type == health_request_type && header.version == health_version) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a health request of version 1 with a body of " +
                              std::to_string(header.body_size) + " bytes; it has none");
    }
    if (header.type != request_type) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a message of type " + std::to_string(header.type) +
                              " where a session request (type 1) was expected");
    }
    // The three refusals differ on purpose in status: an unreadable layout is
    // version_not_supported, a body that does not decode is rejected, and a wrong message type
    // above is malformed.
    try {
        return vexo::decode_message_body<session_params_t>(
            header, {payload.data + vexo::message_header_size, header.body_size});
    } catch (vexo::version_error_t const& error) {
        // Thrown from a handler, the request_error_t is not caught by the parse_error_t handler
        // next to it, although it is of that type; so the status chosen here stands.
        throw_bad_request(reply_status_t::version_not_supported, error.what());
    } catch (vexo::parse_error_t const& error) {
        throw_bad_request(reply_status_t::rejected, error.what());
    }
}

void append_reply(std::vector<std::uint8_t>& out, sample_headers_t const& headers) {
    append_reply_frame(out, reply_status_t::ok, true, [&] { vexo::encode_into(out, headers); });
}

void append_rejection(std::vector<std::uint8_t>& out, std::string const& text) {
    append_text_reply(out, reply_status_t::rejected, true, text);
}

void append_busy(std::vector<std::uint8_t>& out) {
    append_text_reply(out, reply_status_t::busy, true, busy_text);
}

// The error's text goes to the client word for word, so whatever is put into a request_error_t is
// visible on the other side.
void append_refusal(std::vector<std::uint8_t>& out, request_error_t const& error) {
    append_text_reply(out, error.status(), !error.headerless(), error.what());
}

void append_call_request(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                         std::uint32_t deadline_ms, session_params_t const& params) {
    std::size_t const start = vexo::begin_frame(out);
    try {
        std::size_t const call_at = out.size();
        out.resize(call_at + vexo::message_header_size + call_id_size + call_deadline_size);
        // Valid only until encode_message_into, which may reallocate `out`; both stores have to
        // stay ahead of it.
        std::uint8_t* const parts = out.data() + call_at + vexo::message_header_size;
        store_little_endian(parts, call_id, 8);
        store_little_endian(parts + call_id_size, deadline_ms, 4);
        vexo::encode_message_into(out, params);
        // Comes last because the length includes the enclosed request: 12 bytes of id and
        // deadline, the request's header and its body.
        vexo::write_message_header(
            out.data() + call_at,
            vexo::message_header_of<call_request_t>(
                static_cast<std::uint32_t>(out.size() - call_at - vexo::message_header_size)));
        vexo::finish_frame(out, start);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

bool is_call_request(vexo::byte_view_t payload) noexcept {
    // Reads the type straight from the bytes, low byte first: 05 00 is 5. Version and fingerprint
    // are not looked at, so a call of an unreadable version is still taken as a call and refused
    // by parse_call_request.
    return is_message(payload) && (payload.data[2] | payload.data[3] << 8) == call_request_type;
}

call_request_view_t parse_call_request(vexo::byte_view_t payload) {
    if (!is_message(payload)) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a call request without a whole message header");
    }
    vexo::message_header_t const header = vexo::read_message_header(payload);
    if (header.type != call_request_type) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a message of type " + std::to_string(header.type) +
                              " where a call request (type 5) was expected");
    }
    bool const whole =
        read_whole<call_request_t>(header, "call request", [](std::string const& what) {
            throw_bad_request(reply_status_t::version_not_supported, what);
        });
    std::uint8_t const* const body = payload.data + vexo::message_header_size;
    std::size_t const size = header.body_size;
    // Checked before the subtraction below, which would wrap around for a shorter body.
    if (size < call_id_size + call_deadline_size) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a call request of " + std::to_string(size) +
                              " bytes, shorter than its call's id and deadline (12 bytes)");
    }
    std::size_t const rest = size - call_id_size - call_deadline_size;
    auto const request = enclosed_at(body + call_id_size + call_deadline_size, rest, whole);
    if (!request) {
        throw_bad_request(reply_status_t::malformed,
                          "encwire: a call request whose " + std::to_string(rest) +
                              " bytes after its id and deadline are no whole request message");
    }
    // The enclosed request is a view into `payload`, which must outlive it, and is not decoded
    // yet. By then the caller has the id, so a fault that parse_request finds in it can be
    // answered with append_call_refusal.
    return {little_endian_64(body), little_endian(body + call_id_size, 4), *request};
}

void append_call_reply(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                       sample_headers_t const& headers) {
    append_call_reply_frame(out, call_id, reply_status_t::ok,
                            [&] { vexo::encode_into(out, headers); });
}

void append_call_rejection(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                           std::string const& text) {
    append_call_text_reply(out, call_id, reply_status_t::rejected, text);
}

void append_call_busy(std::vector<std::uint8_t>& out, std::uint64_t call_id) {
    append_call_text_reply(out, call_id, reply_status_t::busy, busy_text);
}

// The headerless flag is not used: a reply to a call always has its headers, even when the request
// inside had none.
void append_call_refusal(std::vector<std::uint8_t>& out, std::uint64_t call_id,
                         request_error_t const& error) {
    append_call_text_reply(out, call_id, error.status(), error.what());
}

call_reply_view_t parse_call_reply(vexo::byte_view_t payload) {
    vexo::message_header_t const header = vexo::read_message_header(payload);
    // The schema is compared here because this function does not ask has_message_header first, and
    // another schema may use the same type number.
    if (header.schema != protocol_schema || header.type != call_reply_type) {
        throw vexo::parse_error_t("encwire: a message of type " + std::to_string(header.type) +
                                  " where a call reply (type 6) was expected");
    }
    // A version that cannot be read is raised as vexo::version_error_t, not as the reply_error_t
    // family that parse_reply uses, so callers have to handle both.
    bool const whole = read_whole<call_reply_t>(
        header, "call reply", [](std::string const& what) { throw vexo::version_error_t(what); });
    std::uint8_t const* const body = payload.data + vexo::message_header_size;
    std::size_t const size = header.body_size;
    if (size < call_id_size) {
        throw vexo::parse_error_t("encwire: a call reply of " + std::to_string(size) +
                                  " bytes, shorter than its call's id (8 bytes)");
    }
    auto const reply = enclosed_at(body + call_id_size, size - call_id_size, whole);
    if (!reply) {
        throw vexo::parse_error_t("encwire: a call reply whose " +
                                  std::to_string(size - call_id_size) +
                                  " bytes after its id are no whole reply message");
    }
    // The reply is still undecoded and points into `payload`. The id lets the caller match it to
    // its call before parse_reply turns a refusal into an exception.
    return {little_endian_64(body), *reply};
}

void append_health_request(std::vector<std::uint8_t>& out) {
    append_health_frame(out, health_request_type, health_request_fingerprint, nullptr, 0);
}

// The status is written as given; parse_health_reply accepts only serving (1) and draining (2), so
// any other value is refused by the reader.
void append_health_reply(std::vector<std::uint8_t>& out, health_status_t status) {
    auto const byte = static_cast<std::uint8_t>(status);
    append_health_frame(out, health_reply_type, health_reply_fingerprint, &byte, 1);
}

bool is_health_request(vexo::byte_view_t payload) noexcept {
    if (!is_message(payload) || (payload.data[2] | payload.data[3] << 8) != health_request_type) {
        return false;
    }
    // Version 1 is the fixed bytes; a later one may add a body, ignored.
    auto const version = static_cast<std::uint16_t>(little_endian(payload.data + 4, 2));
    // Version 0 gives false here and version 2 true, whatever its fingerprint or body. What is
    // turned down goes on to parse_request, which words the refusal.
    if (version != health_version) {
        return version > health_version;
    }
    return little_endian(payload.data + 6, 4) == health_request_fingerprint &&
           payload.size == vexo::message_header_size;
}

health_status_t parse_health_reply(vexo::byte_view_t payload) {
    if (!has_message_header(payload)) {
        throw version_not_supported_error_t(
            "encwire: the service replied without a message header, as a service of protocol "
            "version 1 does, which has no health messages");
    }
    vexo::message_header_t const header = vexo::read_message_header(payload);
    if (header.type != health_reply_type) {
        throw vexo::parse_error_t("encwire: a message of type " + std::to_string(header.type) +
                                  " where a health reply (type 4) was expected");
    }
    // A later version's fingerprint is not compared, as this build cannot know it; its first body
    // byte is still taken as the status.
    if (header.version == 0 ||
        (header.version == health_version && header.fingerprint != health_reply_fingerprint)) {
        throw version_not_supported_error_t(
            "encwire: a health reply of version " + std::to_string(header.version) +
            " with a layout this build does not read (fingerprint " +
            detail::hex32(header.fingerprint) + ")");
    }
    // A later version may add members after the status byte: skipped.
    if (header.version == health_version ? header.body_size != 1 : header.body_size == 0) {
        throw vexo::parse_error_t("encwire: a health reply of " + std::to_string(header.body_size) +
                                  " bytes, not its one status byte");
    }
    // Read only after the size test, since a body of 0 bytes has no status byte.
    std::uint8_t const status = payload.data[vexo::message_header_size];
    // Holds for later versions too: a status of 0 or 3 is an error and is not passed on as an
    // unknown state.
    if (status != static_cast<std::uint8_t>(health_status_t::serving) &&
        status != static_cast<std::uint8_t>(health_status_t::draining)) {
        throw vexo::parse_error_t("encwire: a health reply with status " + std::to_string(status) +
                                  ", not 1 (serving) or 2 (draining)");
    }
    return static_cast<health_status_t>(status);
}

}  // namespace encwire
