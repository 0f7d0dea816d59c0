#pragma once

// The message types of the HEVC encoding protocol and their mapping onto
// vexo. Nothing here does input or output except default_endpoints, which
// asks vexo for the local interfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <encbase/common_session_params.hpp>
#include <encwire/export.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/mapping.hpp>
#include <vexo/members.hpp>

namespace vexo {
// Taken by reference only: declared, so that this header does not bring the
// sockets with it. Include <vexo/socket_layer.hpp> to make one.
class socket_layer_t;
}  // namespace vexo

namespace encwire {

// The HEVC profile of a session; the values are those of general_profile_idc.
// On the wire a profile is its integer value.
enum class profile_t : int {
    MAIN = 1,
    MAIN10 = 2,
    MAIN_STILL = 3,
    FORMAT_RANGE_EXTENSIONS = 4,
    HIGH = 5,
    SCREEN_CONTENT = 9,
};

// Every profile, in the order of their values.
inline constexpr std::array<profile_t, 6> all_profiles = {
    profile_t::MAIN,       profile_t::MAIN10,
    profile_t::MAIN_STILL, profile_t::FORMAT_RANGE_EXTENSIONS,
    profile_t::HIGH,       profile_t::SCREEN_CONTENT,
};

// The enumerator's name, or "unknown encwire::profile_t value N" for a value
// that is none. Never throws but std::bad_alloc; ignores the locale.
ENCWIRE_EXPORT std::string to_string(profile_t profile);

}  // namespace encwire

namespace vexo {

// Accepts 1 to 5 and 9; any other number raises parse_error_t
// "bad encwire::profile_t value N" (N formatted with the global locale).
template <>
struct ENCWIRE_EXPORT enum_mapping_t<encwire::profile_t> {
    static encwire::profile_t from_underlying(int value);
};

}  // namespace vexo

namespace encwire {

// The parameters of an encoding session. An empty optional means that the
// session leaves that setting to the encoder. A member is added at the end,
// in the struct and in its list below, with the version that adds it.
struct session_params_t {
    encbase::common_session_params_t common;
    bool flag = false;
    profile_t profile = profile_t::MAIN;
    std::uint16_t u16_value = 30;
    std::optional<bool> opt_flag_1;
    std::optional<std::uint16_t> opt_u16_1;
    std::optional<bool> opt_flag_2;
    std::optional<std::uint16_t> opt_u16_2;
    std::optional<std::uint16_t> opt_u16_3;
    std::optional<std::uint16_t> opt_u16_4;
    std::optional<std::uint32_t> opt_u32_1;
    std::optional<std::uint32_t> opt_u32_2;
    std::optional<std::uint32_t> opt_u32_3;
    std::optional<std::uint32_t> opt_u32_4;
    std::optional<std::uint32_t> opt_u32_5;
    std::optional<std::uint32_t> opt_u32_6;

    ENCWIRE_EXPORT session_params_t();
    session_params_t(session_params_t const&) = default;
    session_params_t(session_params_t&&) = default;
    ~session_params_t() = default;
    // Both assign `common` first, then the settings in order: a moved-from
    // value keeps its settings, which are trivially copyable.
    ENCWIRE_EXPORT session_params_t& operator=(session_params_t const& other);
    ENCWIRE_EXPORT session_params_t& operator=(session_params_t&& other) noexcept(
        std::is_nothrow_move_assignable_v<encbase::common_session_params_t>);

    ENCWIRE_EXPORT bool operator==(session_params_t const& other) const;
    bool operator!=(session_params_t const& other) const { return !(*this == other); }
};

}  // namespace encwire

namespace vexo {

// The members of session_params_t in declaration order, which is their wire
// order, each with the version of the request that added it: the mapping,
// equality, the request's versions, the JSON and text forms, the tool's
// offsets, the Python classes and the dissector are derived from it.
template <>
struct member_list_t<encwire::session_params_t> {
    using m = encwire::session_params_t;
    static constexpr char const* name = "session_params_t";
    static constexpr auto members =
        std::make_tuple(member("common", &m::common), member("flag", &m::flag),
                        member("profile", &m::profile), member("u16_value", &m::u16_value),
                        member("opt_flag_1", &m::opt_flag_1), member("opt_u16_1", &m::opt_u16_1),
                        member("opt_flag_2", &m::opt_flag_2), member("opt_u16_2", &m::opt_u16_2),
                        member("opt_u16_3", &m::opt_u16_3), member("opt_u16_4", &m::opt_u16_4),
                        member("opt_u32_1", &m::opt_u32_1), member("opt_u32_2", &m::opt_u32_2),
                        member("opt_u32_3", &m::opt_u32_3), member("opt_u32_4", &m::opt_u32_4),
                        member("opt_u32_5", &m::opt_u32_5), member("opt_u32_6", &m::opt_u32_6));
};
static_assert(member_list_agrees<encwire::session_params_t>());

}  // namespace vexo

namespace encwire {

// The wire form of session_params_t: its members, in order.
using session_params_tuple_t = vexo::member_types_t<session_params_t>;

}  // namespace encwire

namespace vexo {

// The members, in order.
template <>
struct ENCWIRE_EXPORT tuple_mapping_t<encwire::session_params_t> {
    static encwire::session_params_tuple_t to_tuple(encwire::session_params_t value);
    static encwire::session_params_t from_tuple(encwire::session_params_tuple_t t);
};

}  // namespace vexo

namespace encwire {

// The headers that go with the encoded samples: three opaque byte strings.
struct sample_headers_t {
    std::vector<std::uint8_t> header_1;
    std::vector<std::uint8_t> header_2;
    std::vector<std::uint8_t> header_3;

    ENCWIRE_EXPORT sample_headers_t();
    ENCWIRE_EXPORT sample_headers_t(sample_headers_t const& other);
    // Takes the source's storage and leaves its headers empty.
    ENCWIRE_EXPORT sample_headers_t(sample_headers_t&& other) noexcept;
    // Member by member, in order, without rollback: if copying a header fails,
    // the headers before it hold the new bytes and the later ones the old.
    ENCWIRE_EXPORT sample_headers_t& operator=(sample_headers_t const& other);
    ENCWIRE_EXPORT sample_headers_t& operator=(sample_headers_t&& other) noexcept;
    ENCWIRE_EXPORT ~sample_headers_t();

    ENCWIRE_EXPORT bool operator==(sample_headers_t const& other) const noexcept;
    bool operator!=(sample_headers_t const& other) const noexcept { return !(*this == other); }
};

}  // namespace encwire

namespace vexo {

template <>
struct member_list_t<encwire::sample_headers_t> {
    using m = encwire::sample_headers_t;
    static constexpr char const* name = "sample_headers_t";
    static constexpr auto members =
        std::make_tuple(member("header_1", &m::header_1), member("header_2", &m::header_2),
                        member("header_3", &m::header_3));
};
static_assert(member_list_agrees<encwire::sample_headers_t>());

}  // namespace vexo

namespace encwire {

// The wire form of sample_headers_t: its members, in order.
using sample_headers_tuple_t = vexo::member_types_t<sample_headers_t>;

}  // namespace encwire

namespace vexo {

// The members, in order; storage is moved, never copied.
template <>
struct ENCWIRE_EXPORT tuple_mapping_t<encwire::sample_headers_t> {
    static encwire::sample_headers_tuple_t to_tuple(encwire::sample_headers_t value) noexcept;
    static encwire::sample_headers_t from_tuple(encwire::sample_headers_tuple_t t) noexcept;
};

}  // namespace vexo

namespace encwire {

// A whole message carried inside another, as a call carries its request or
// reply: the fields of its header, then its body. Written so, it is that
// message's bytes as they travel alone (the body's length is the header's
// last field), and it is read by its own rule of versions, not its
// carrier's.
struct enclosed_message_t {
    std::uint16_t schema = 0;
    std::uint16_t type = 0;
    std::uint16_t version = 0;
    std::uint32_t fingerprint = 0;
    std::vector<std::uint8_t> body;

    ENCWIRE_EXPORT enclosed_message_t();
    ENCWIRE_EXPORT enclosed_message_t(enclosed_message_t const& other);
    ENCWIRE_EXPORT enclosed_message_t(enclosed_message_t&& other) noexcept;
    ENCWIRE_EXPORT enclosed_message_t& operator=(enclosed_message_t const& other);
    ENCWIRE_EXPORT enclosed_message_t& operator=(enclosed_message_t&& other) noexcept;
    ENCWIRE_EXPORT ~enclosed_message_t();

    ENCWIRE_EXPORT bool operator==(enclosed_message_t const& other) const noexcept;
    bool operator!=(enclosed_message_t const& other) const noexcept { return !(*this == other); }
};

// A call: a session request with an id, whose reply (a call_reply_t with
// the same id) comes back whenever it is ready, not in the order of the
// connection's requests, and with the caller's deadline.
struct call_request_t {
    std::uint64_t call_id = 0;
    // Milliseconds the caller waits from when the service reads the call;
    // 0: the service's own bound.
    std::uint32_t deadline_ms = 0;
    // A session request message (<encwire/protocol.hpp>), header included.
    enclosed_message_t request;

    ENCWIRE_EXPORT call_request_t();
    ENCWIRE_EXPORT call_request_t(call_request_t const& other);
    ENCWIRE_EXPORT call_request_t(call_request_t&& other) noexcept;
    ENCWIRE_EXPORT call_request_t& operator=(call_request_t const& other);
    ENCWIRE_EXPORT call_request_t& operator=(call_request_t&& other) noexcept;
    ENCWIRE_EXPORT ~call_request_t();

    ENCWIRE_EXPORT bool operator==(call_request_t const& other) const noexcept;
    bool operator!=(call_request_t const& other) const noexcept { return !(*this == other); }
};

// The reply to the call of the same id.
struct call_reply_t {
    std::uint64_t call_id = 0;
    // A session reply message, header included, of any status.
    enclosed_message_t reply;

    ENCWIRE_EXPORT call_reply_t();
    ENCWIRE_EXPORT call_reply_t(call_reply_t const& other);
    ENCWIRE_EXPORT call_reply_t(call_reply_t&& other) noexcept;
    ENCWIRE_EXPORT call_reply_t& operator=(call_reply_t const& other);
    ENCWIRE_EXPORT call_reply_t& operator=(call_reply_t&& other) noexcept;
    ENCWIRE_EXPORT ~call_reply_t();

    ENCWIRE_EXPORT bool operator==(call_reply_t const& other) const noexcept;
    bool operator!=(call_reply_t const& other) const noexcept { return !(*this == other); }
};

}  // namespace encwire

namespace vexo {

template <>
struct member_list_t<encwire::enclosed_message_t> {
    using m = encwire::enclosed_message_t;
    static constexpr char const* name = "enclosed_message_t";
    static constexpr auto members = std::make_tuple(
        member("schema", &m::schema), member("type", &m::type), member("version", &m::version),
        member("fingerprint", &m::fingerprint), member("body", &m::body));
};
static_assert(member_list_agrees<encwire::enclosed_message_t>());

template <>
struct member_list_t<encwire::call_request_t> {
    using m = encwire::call_request_t;
    static constexpr char const* name = "call_request_t";
    static constexpr auto members =
        std::make_tuple(member("call_id", &m::call_id), member("deadline_ms", &m::deadline_ms),
                        member("request", &m::request));
};
static_assert(member_list_agrees<encwire::call_request_t>());

template <>
struct member_list_t<encwire::call_reply_t> {
    using m = encwire::call_reply_t;
    static constexpr char const* name = "call_reply_t";
    static constexpr auto members =
        std::make_tuple(member("call_id", &m::call_id), member("reply", &m::reply));
};
static_assert(member_list_agrees<encwire::call_reply_t>());

}  // namespace vexo

namespace encwire {

// The wire forms: their members, in order.
using enclosed_message_tuple_t = vexo::member_types_t<enclosed_message_t>;
using call_request_tuple_t = vexo::member_types_t<call_request_t>;
using call_reply_tuple_t = vexo::member_types_t<call_reply_t>;

}  // namespace encwire

namespace vexo {

// The members, in order; storage is moved, never copied.
template <>
struct ENCWIRE_EXPORT tuple_mapping_t<encwire::enclosed_message_t> {
    static encwire::enclosed_message_tuple_t to_tuple(encwire::enclosed_message_t value) noexcept;
    static encwire::enclosed_message_t from_tuple(encwire::enclosed_message_tuple_t t) noexcept;
};

template <>
struct ENCWIRE_EXPORT tuple_mapping_t<encwire::call_request_t> {
    static encwire::call_request_tuple_t to_tuple(encwire::call_request_t value) noexcept;
    static encwire::call_request_t from_tuple(encwire::call_request_tuple_t t) noexcept;
};

template <>
struct ENCWIRE_EXPORT tuple_mapping_t<encwire::call_reply_t> {
    static encwire::call_reply_tuple_t to_tuple(encwire::call_reply_t value) noexcept;
    static encwire::call_reply_t from_tuple(encwire::call_reply_tuple_t t) noexcept;
};

}  // namespace vexo

namespace encwire {

// The protocol's port.
inline constexpr unsigned int default_port = 11265;

// The protocol's default endpoints: vexo::local_interfaces at default_port,
// as it returns them.
ENCWIRE_EXPORT std::vector<vexo::endpoint_t> default_endpoints(vexo::socket_layer_t& sockets);

}  // namespace encwire
