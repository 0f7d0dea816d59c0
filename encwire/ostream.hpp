#pragma once

// One-line text forms for logs, so that a service writes `log << params`:
//   profile_t          MAIN10 (its to_string)
//   session_params_t   {common {...}, flag false, profile MAIN10, u16_value 30,
//                       opt_u32_1 4000}: empty optionals are left out
//   sample_headers_t   {header_1 4 bytes 40010c01, header_2 1048576 bytes
//                       1111111111111111..., header_3 0 bytes}: sizes and at
//                       most the first 8 bytes in hex, never the whole

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

#include <encbase/ostream.hpp>
#include <encwire/detail/hex.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>

namespace encwire {

inline std::ostream& operator<<(std::ostream& out, profile_t profile) {
    return out << to_string(profile);
}

namespace ostream_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void print_value(std::ostream& out, T const& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out << (value ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // The size and at most the first bytes: a log line stays a line.
        constexpr std::size_t shown = 8;
        out << value.size() << (value.size() == 1 ? " byte" : " bytes");
        if (!value.empty()) {
            out << ' ' << detail::to_hex(value, shown) << (value.size() > shown ? "..." : "");
        }
    } else {
        out << value;  // an enumeration or a nested part, by its own form
    }
}

// "{name value, name value}", empty optionals left out.
template <class Message>
std::ostream& print_message(std::ostream& out, Message const& value) {
    char const* separator = "{";
    detail::visit_members(value, [&](char const* name, auto const& member) {
        using member_t = std::decay_t<decltype(member)>;
        if constexpr (is_optional<member_t>::value) {
            if (member) {
                out << separator << name << ' ';
                print_value(out, *member);
                separator = ", ";
            }
        } else {
            out << separator << name << ' ';
            print_value(out, member);
            separator = ", ";
        }
    });
    return out << '}';
}

}  // namespace ostream_detail

// Any message with a member list.
template <class Message, std::enable_if_t<detail::has_members_v<Message>, int> = 0>
std::ostream& operator<<(std::ostream& out, Message const& value) {
    return ostream_detail::print_message(out, value);
}

}  // namespace encwire
