#pragma once

// Strict reading of JSON values for the ADL to_json/from_json hooks of
// nlohmann's JSON for Modern C++, for any of its json types (json,
// ordered_json). Header-only: only a program that includes
// this (through <encbase/json.hpp> or <encwire/json.hpp>) needs nlohmann.
//
// Every failure raises parse_error_t "json: <path>: <what is wrong>", where
// the path names the member ("common.width"). A name or text quoted in a
// message is cut after quoted_limit bytes, its length given, so that any
// input makes a short line; a near member is suggested only for names of up
// to hint_limit bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/parse_error.hpp>

namespace vexo::json {

[[noreturn]] inline void fail(std::string const& path, std::string const& what) {
    throw parse_error_t("json: " + path + ": " + what);
}

// The most bytes of a text that a message quotes.
inline constexpr std::size_t quoted_limit = 40;
// The longest name that gets a suggestion: the distance costs the product of
// the two lengths.
inline constexpr std::size_t hint_limit = 64;

// `text` as a JSON string literal, quotes and escapes included, so that a
// message shows control bytes and NULs instead of carrying them. Past
// quoted_limit bytes, the start (whole UTF-8 characters) and the length:
// "aaaa"... (16777216 bytes).
inline std::string quoted(std::string const& text) {
    std::size_t size = std::min(text.size(), quoted_limit);
    for (int back = 0; back < 3 && size < text.size() && size > 0 &&
                       (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80;
         ++back) {
        --size;
    }
    std::string result = nlohmann::json(text.substr(0, size))
                             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (size < text.size()) {
        result += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return result;
}

// The number of single-character edits between `a` and `b`.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean "x"?" for the nearest of `known` within a couple of
// edits, or "" (always for a name longer than hint_limit).
template <class Names>
std::string nearest_hint(std::string const& given, Names const& known) {
    if (given.size() > hint_limit) {
        return {};
    }
    std::string_view best;
    std::size_t best_distance = std::max<std::size_t>(2, given.size() / 3) + 1;
    for (std::string_view name : known) {
        std::size_t const distance = edit_distance(given, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best.empty() ? std::string() : "; did you mean " + quoted(std::string(best)) + "?";
}

// "object", "string", "number 1.5", ... as a message names a value.
template <class Json>
std::string describe(Json const& value) {
    if (value.is_number_float()) {
        return "number " + value.dump();
    }
    return value.type_name();
}

// Checks that `value` is an object whose members are all in `known`.
template <class Json, class Names>
void expect_object(Json const& value, std::string const& path, Names const& known) {
    if (!value.is_object()) {
        fail(path, "expected an object, got " + describe(value));
    }
    for (auto const& item : value.items()) {
        bool found = false;
        for (std::string_view name : known) {
            found = found || item.key() == name;
        }
        if (!found) {
            fail(path, "unknown member " + quoted(item.key()) + nearest_hint(item.key(), known));
        }
    }
}

// The member `name` of an object, or nullptr when it is missing.
template <class Json>
Json const* member(Json const& object, char const* name) {
    auto const found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

inline std::string member_path(std::string const& path, char const* name) {
    return path.empty() ? name : path + "." + name;
}

// An integer of type T, exactly: no fraction, no wrap, no clamp. A value
// built in C++ is stored as a signed integer, one parsed from text as
// unsigned when it is not negative: both kinds are taken by their value.
template <class T, class Json>
T integer(Json const& value, std::string const& path) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    std::string const range = "(" + std::to_string(std::numeric_limits<T>::min()) + " to " +
                              std::to_string(std::numeric_limits<T>::max()) + ")";
    if (!value.is_number_integer()) {
        fail(path, "expected an integer " + range + ", got " + describe(value));
    }
    if (!value.is_number_unsigned()) {
        auto const number = value.template get<std::int64_t>();
        if (number < 0) {
            if constexpr (std::is_unsigned_v<T>) {
                fail(path, std::to_string(number) + " is out of range " + range);
            } else {
                if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    fail(path, std::to_string(number) + " is out of range " + range);
                }
                return static_cast<T>(number);
            }
        }
    }
    auto const number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        fail(path, std::to_string(number) + " is out of range " + range);
    }
    return static_cast<T>(number);
}

template <class Json>
bool boolean(Json const& value, std::string const& path) {
    if (!value.is_boolean()) {
        fail(path, "expected true or false, got " + describe(value));
    }
    return value.template get<bool>();
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads member `name` into `out` with `read` when it is there. A missing
// member keeps `out` as it is; null is accepted only for an optional, which
// it empties.
template <class Json, class T, class Read>
void read_member(Json const& object, std::string const& path, char const* name, T& out, Read read) {
    Json const* value = member(object, name);
    if (value == nullptr) {
        return;
    }
    std::string const where = member_path(path, name);
    if constexpr (is_optional<T>::value) {
        if (value->is_null()) {
            out.reset();
            return;
        }
    }
    out = read(*value, where);
}

}  // namespace vexo::json
