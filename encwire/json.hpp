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
#include <vector>

#include <encbase/json.hpp>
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

inline std::string to_hex(std::vector<std::uint8_t> const& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return text;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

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

template <class Json>
void to_json(Json& out, session_params_t const& value) {
    out = Json::object();
    out["common"] = value.common;
    out["flag"] = value.flag;
    out["profile"] = value.profile;
    out["u16_value"] = value.u16_value;
    auto const put = [&out](char const* name, auto const& setting) {
        if (setting) {
            out[name] = *setting;
        }
    };
    put("opt_flag_1", value.opt_flag_1);
    put("opt_u16_1", value.opt_u16_1);
    put("opt_flag_2", value.opt_flag_2);
    put("opt_u16_2", value.opt_u16_2);
    put("opt_u16_3", value.opt_u16_3);
    put("opt_u16_4", value.opt_u16_4);
    put("opt_u32_1", value.opt_u32_1);
    put("opt_u32_2", value.opt_u32_2);
    put("opt_u32_3", value.opt_u32_3);
    put("opt_u32_4", value.opt_u32_4);
    put("opt_u32_5", value.opt_u32_5);
    put("opt_u32_6", value.opt_u32_6);
}

template <class Json>
void from_json(Json const& in, session_params_t& value) {
    namespace json = vexo::json;
    std::string const path;
    json::expect_object(in, "session_params_t",
                        {"common", "flag", "profile", "u16_value", "opt_flag_1", "opt_u16_1",
                         "opt_flag_2", "opt_u16_2", "opt_u16_3", "opt_u16_4", "opt_u32_1",
                         "opt_u32_2", "opt_u32_3", "opt_u32_4", "opt_u32_5", "opt_u32_6"});
    value = session_params_t();
    if (Json const* common = json::member(in, "common")) {
        encbase::read_json(*common, value.common, "common");
    }
    auto const flag = json::boolean<Json>;
    auto const u16 = json::integer<std::uint16_t, Json>;
    auto const u32 = json::integer<std::uint32_t, Json>;
    json::read_member(in, path, "flag", value.flag, flag);
    json::read_member(in, path, "profile", value.profile, json_detail::read_profile<Json>);
    json::read_member(in, path, "u16_value", value.u16_value, u16);
    json::read_member(in, path, "opt_flag_1", value.opt_flag_1, flag);
    json::read_member(in, path, "opt_u16_1", value.opt_u16_1, u16);
    json::read_member(in, path, "opt_flag_2", value.opt_flag_2, flag);
    json::read_member(in, path, "opt_u16_2", value.opt_u16_2, u16);
    json::read_member(in, path, "opt_u16_3", value.opt_u16_3, u16);
    json::read_member(in, path, "opt_u16_4", value.opt_u16_4, u16);
    json::read_member(in, path, "opt_u32_1", value.opt_u32_1, u32);
    json::read_member(in, path, "opt_u32_2", value.opt_u32_2, u32);
    json::read_member(in, path, "opt_u32_3", value.opt_u32_3, u32);
    json::read_member(in, path, "opt_u32_4", value.opt_u32_4, u32);
    json::read_member(in, path, "opt_u32_5", value.opt_u32_5, u32);
    json::read_member(in, path, "opt_u32_6", value.opt_u32_6, u32);
}

template <class Json>
void to_json(Json& out, sample_headers_t const& value) {
    out = Json{
        {"header_1", json_detail::to_hex(value.header_1)},
        {"header_2", json_detail::to_hex(value.header_2)},
        {"header_3", json_detail::to_hex(value.header_3)},
    };
}

template <class Json>
void from_json(Json const& in, sample_headers_t& value) {
    namespace json = vexo::json;
    json::expect_object(in, "sample_headers_t", {"header_1", "header_2", "header_3"});
    value = sample_headers_t();
    json::read_member(in, "", "header_1", value.header_1, json_detail::read_hex<Json>);
    json::read_member(in, "", "header_2", value.header_2, json_detail::read_hex<Json>);
    json::read_member(in, "", "header_3", value.header_3, json_detail::read_hex<Json>);
}

}  // namespace encwire
