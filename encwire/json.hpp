#pragma once

// The protocol's values as JSON, through nlohmann's ADL hooks, for json and
// ordered_json. ordered_json keeps the members in declaration order, as the
// encwire tool prints them; json sorts them by name.
//
//   profile_t          its name, "MAIN10"; read from the name or the integer
//   session_params_t   an object with the members' names in order; an empty
//                      optional is left out, and read back from a missing
//                      member or null
//   sample_headers_t   {"header_1": "40010c01", ...}: lowercase hex, two
//                      digits a byte; read in either case
//
// Input is strict: an unknown member, a wrong type, a number out of its
// member's range or a bad hex digit raises vexo::parse_error_t naming the
// member; a profile number that is no profile fails as on the wire, with
// "bad encwire::profile_t value N". Header-only: the includer brings
// nlohmann.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <encbase/json.hpp>
#include <encwire/detail/hex.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>
#include <nlohmann/json.hpp>
#include <vexo/json.hpp>

namespace encwire {

template <class Json>
void to_json(Json& out, profile_t profile) {
    for (profile_t const known : all_profiles) {
        if (profile == known) {
            out = to_string(profile);
            return;
        }
    }
    // Not a profile: written as its number, which reading rejects as the
    // wire does.
    out = static_cast<int>(profile);
}

namespace json_detail {

template <class Json>
profile_t read_profile(Json const& in, std::string const& path) {
    if (in.is_string()) {
        auto const& name = in.template get_ref<std::string const&>();
        for (profile_t const known : all_profiles) {
            if (name == to_string(known)) {
                return known;
            }
        }
        std::string names;
        for (profile_t const known : all_profiles) {
            names += (names.empty() ? "" : ", ") + to_string(known);
        }
        vexo::json::fail(path, "unknown profile name " + vexo::json::quoted(name) + " (one of " +
                                   names + ", or a number)");
    }
    if (in.is_number_integer()) {
        return vexo::enum_mapping_t<profile_t>::from_underlying(vexo::json::integer<int>(in, path));
    }
    vexo::json::fail(path, "expected a profile name or number, got " + vexo::json::describe(in));
}

using detail::hex_digit;
using detail::to_hex;

template <class Json>
std::vector<std::uint8_t> read_hex(Json const& in, std::string const& path) {
    if (!in.is_string()) {
        vexo::json::fail(path, "expected a string of hex digits, got " + vexo::json::describe(in));
    }
    auto const& text = in.template get_ref<std::string const&>();
    if (text.size() % 2 != 0) {
        vexo::json::fail(path, "odd number of hex digits (" + std::to_string(text.size()) + ")");
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        int const digit = hex_digit(text[i]);
        if (digit < 0) {
            vexo::json::fail(path, "character " + std::to_string(i + 1) + " is not a hex digit");
        }
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | digit);
    }
    return bytes;
}

}  // namespace json_detail

template <class Json>
void from_json(Json const& in, profile_t& profile) {
    profile = json_detail::read_profile(in, "profile_t");
}

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Json, class T>
void write_member(Json& out, char const* name, T const& member) {
    if constexpr (is_optional<T>::value) {
        if (member) {  // an empty optional is left out
            out[name] = *member;
        }
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        out[name] = to_hex(member);
    } else {
        out[name] = member;
    }
}

// The strict reader of a member's value type.
template <class Json, class T>
auto reader_of() {
    if constexpr (std::is_same_v<T, bool>) {
        return vexo::json::boolean<Json>;
    } else if constexpr (std::is_same_v<T, profile_t>) {
        return read_profile<Json>;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return read_hex<Json>;
    } else {
        return vexo::json::integer<T, Json>;
    }
}

template <class Json, class T>
void read_member(Json const& in, char const* name, T& member) {
    if constexpr (std::is_same_v<T, encbase::common_session_params_t>) {
        if (Json const* common = vexo::json::member(in, name)) {
            encbase::read_json(*common, member, name);
        }
    } else if constexpr (is_optional<T>::value) {
        vexo::json::read_member(in, "", name, member, reader_of<Json, typename T::value_type>());
    } else {
        vexo::json::read_member(in, "", name, member, reader_of<Json, T>());
    }
}

template <class Message>
std::vector<std::string_view> member_names() {
    std::vector<std::string_view> names;
    Message const value;
    detail::for_each_member(value,
                            [&names](char const* name, auto const&) { names.emplace_back(name); });
    return names;
}

template <class Json, class Message>
void write_message(Json& out, Message const& value) {
    out = Json::object();
    detail::for_each_member(
        value, [&out](char const* name, auto const& member) { write_member(out, name, member); });
}

template <class Json, class Message>
void read_message(Json const& in, Message& value, char const* type_name) {
    vexo::json::expect_object(in, type_name, member_names<Message>());
    value = Message();
    detail::for_each_member(
        value, [&in](char const* name, auto& member) { read_member(in, name, member); });
}

}  // namespace json_detail

template <class Json>
void to_json(Json& out, session_params_t const& value) {
    json_detail::write_message(out, value);
}

template <class Json>
void from_json(Json const& in, session_params_t& value) {
    json_detail::read_message(in, value, "session_params_t");
}

template <class Json>
void to_json(Json& out, sample_headers_t const& value) {
    json_detail::write_message(out, value);
}

template <class Json>
void from_json(Json const& in, sample_headers_t& value) {
    json_detail::read_message(in, value, "sample_headers_t");
}

}  // namespace encwire
