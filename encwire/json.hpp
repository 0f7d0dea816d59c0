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

// An enumeration without names of its own: its number, checked as the wire
// checks it.
template <class Json, class E>
E read_enum(Json const& in, std::string const& path, E const*) {
    return vexo::enum_mapping_t<E>::from_underlying(vexo::json::integer<int>(in, path));
}

template <class Json>
profile_t read_enum(Json const& in, std::string const& path, profile_t const*) {
    return read_profile(in, path);
}

template <class Json, class Message>
void write_message(Json& out, Message const& value);

template <class Json, class T>
void write_member(Json& out, char const* name, T const& member) {
    if constexpr (is_optional<T>::value) {
        if (member) {  // an empty optional is left out
            write_member(out, name, *member);
        }
    } else if constexpr (detail::has_members_v<T>) {
        write_message(out[name], member);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        out[name] = to_hex(member);
    } else {
        out[name] = member;  // an enumeration by its own to_json
    }
}

template <class Json, class Message>
void read_message(Json const& in, Message& value, std::string const& path);

// "session_params_t": what a message about the whole value names.
template <class Message>
char const* type_name() {
    if constexpr (detail::has_member_list_v<Message>) {
        return detail::member_list_t<Message>::name;
    } else {
        return "value";
    }
}

// The strict reader of a member's value type.
template <class Json, class T>
T read_value(Json const& in, std::string const& path) {
    static_assert(std::is_same_v<T, bool> || std::is_enum_v<T> || std::is_integral_v<T> ||
                      std::is_same_v<T, std::vector<std::uint8_t>> || detail::has_members_v<T>,
                  "encwire/json.hpp reads bool, integers, enumerations, byte vectors, optionals "
                  "of them and types with a member list: teach read_value this member's type");
    if constexpr (std::is_same_v<T, bool>) {
        return vexo::json::boolean(in, path);
    } else if constexpr (std::is_enum_v<T>) {
        return read_enum(in, path, static_cast<T const*>(nullptr));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return read_hex(in, path);
    } else if constexpr (detail::has_members_v<T>) {
        T value;
        read_message(in, value, path);
        return value;
    } else {
        return vexo::json::integer<T>(in, path);
    }
}

template <class Json, class T>
void read_member(Json const& in, std::string const& path, char const* name, T& member) {
    if constexpr (is_optional<T>::value) {
        vexo::json::read_member(in, path, name, member, read_value<Json, typename T::value_type>);
    } else {
        vexo::json::read_member(in, path, name, member, read_value<Json, T>);
    }
}

template <class Message>
std::vector<std::string_view> member_names() {
    std::vector<std::string_view> names;
    Message const value;
    detail::visit_members(value,
                          [&names](char const* name, auto const&) { names.emplace_back(name); });
    return names;
}

template <class Json, class Message>
void write_message(Json& out, Message const& value) {
    out = Json::object();
    detail::visit_members(
        value, [&out](char const* name, auto const& member) { write_member(out, name, member); });
}

// Reads `in` at `path`: "" at the top, where messages name the type, or
// "common" inside a session.
template <class Json, class Message>
void read_message(Json const& in, Message& value, std::string const& path) {
    vexo::json::expect_object(in, path.empty() ? std::string(type_name<Message>()) : path,
                              member_names<Message>());
    value = Message();
    detail::visit_members(value, [&in, &path](char const* name, auto& member) {
        read_member(in, path, name, member);
    });
}

}  // namespace json_detail

// Any message with a member list.
template <class Json, class Message, std::enable_if_t<detail::has_members_v<Message>, int> = 0>
void to_json(Json& out, Message const& value) {
    json_detail::write_message(out, value);
}

template <class Json, class Message, std::enable_if_t<detail::has_members_v<Message>, int> = 0>
void from_json(Json const& in, Message& value) {
    json_detail::read_message(in, value, "");
}

}  // namespace encwire
