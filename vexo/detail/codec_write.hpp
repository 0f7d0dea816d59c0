#pragma once

// The writer: sizes a value, then stores it into a buffer of exactly that
// size. A listed value (<vexo/members.hpp>) is read member by member where
// it is; another mapped value is converted to its tuple once. Included
// through <vexo/codec.hpp>.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/detail/codec_traits.hpp>
#include <vexo/export.hpp>
#include <vexo/mapping.hpp>

namespace vexo::detail {

[[noreturn]] VEXO_EXPORT void throw_too_long(std::size_t size);

// The bytes beyond fixed_size<T>(): optional payloads and byte-string
// contents. T may hold listed parts, and mapped parts of a fixed size.
template <class T>
[[gnu::always_inline]] inline std::size_t variable_size(T const& value) {
    if constexpr (is_fixed_on_wire<T>()) {
        return 0;
    } else if constexpr (is_optional<T>::value) {
        return value ? fixed_size<typename T::value_type>() + variable_size(*value) : 0;
    } else if constexpr (is_bytes<T>) {
        if (value.size() > 0xFFFFFFFFu) {
            throw_too_long(value.size());
        }
        return value.size();
    } else {
        return apply_elements(
            [](auto const&... elements) {
                return (std::size_t{0} + ... + variable_size(elements));
            },
            value);
    }
}

// The bytes that a value which writable() gave is encoded in.
template <class T>
std::size_t encoded_size(T const& value) {
    return fixed_size<T>() + variable_size(value);
}

template <class U>
[[gnu::always_inline]] inline std::uint8_t* store_integer(std::uint8_t* out, U bits) noexcept {
    static_assert(std::is_unsigned_v<U>);
    if constexpr (little_endian_host) {
        std::memcpy(out, &bits, sizeof(U));
    } else {
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
    }
    return out + sizeof(U);
}

// Stores a value at `out`, which has room for it; returns its end. A listed
// part is read in place; another mapped part is converted here, once.
template <class T>
[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* out, T const& value) {
    if constexpr (std::is_same_v<T, bool>) {
        *out = value ? 1 : 0;
        return out + 1;
    } else if constexpr (std::is_integral_v<T>) {
        return store_integer(out, static_cast<std::make_unsigned_t<T>>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return store_integer(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    } else if constexpr (is_optional<T>::value) {
        *out++ = value ? 1 : 0;
        return value ? store(out, *value) : out;
    } else if constexpr (is_bytes<T>) {
        out = store_integer(out, static_cast<std::uint32_t>(value.size()));
        if (!value.empty()) {
            std::memcpy(out, value.data(), value.size());
        }
        return out + value.size();
    } else if constexpr (is_tuple<T>::value || is_listed<T>()) {
        apply_elements([&out](auto const&... elements) { ((out = store(out, elements)), ...); },
                       value);
        return out;
    } else {
        return store(out, tuple_mapping_t<T>::to_tuple(value));
    }
}

// What is written for a value: the value itself where writes_as_is says
// so, else its plain form, so that each part is converted once.
template <class T>
decltype(auto) writable(T&& value) {
    if constexpr (writes_as_is<std::decay_t<T>>()) {
        return std::forward<T>(value);
    } else {
        return to_plain(std::forward<T>(value));
    }
}

// Whether a listed value is read where it is: any but a moved one that owns
// storage, which is moved into its tuple as an unlisted one is, so that
// encoding it releases its storage, as a moved value's encoding does.
template <class T>
constexpr bool read_in_place() {
    using V = std::decay_t<T>;
    return is_listed<V>() && (std::is_lvalue_reference_v<T> || std::is_trivially_destructible_v<V>);
}

// The elements to write for a value: a mapped value's tuple, else the value
// itself (a listed one read in place, never copied).
template <class T>
decltype(auto) elements_of(T&& value) {
    using V = std::decay_t<T>;
    if constexpr (is_scalar<V> || is_bytes<V> || is_optional<V>::value || is_tuple<V>::value ||
                  read_in_place<T>()) {
        return std::forward<T>(value);
    } else {
        return tuple_mapping_t<V>::to_tuple(std::forward<T>(value));
    }
}

template <class T>
void append_runs(std::vector<std::uint8_t>& out, T const& value);

template <std::size_t I, std::size_t End, class T>
void store_run(std::uint8_t*& at, T const& value) {
    if constexpr (I < End) {
        at = store(at, element<I>(value));
        store_run<I + 1, End>(at, value);
    }
}

// Elements I and on of a tuple or a listed value: each run of fixed-size
// elements is stored through a pointer after one resize, the rest appended
// in turn.
template <std::size_t I, class T>
void append_elements(std::vector<std::uint8_t>& out, T const& value) {
    using tuple_t = element_tuple_t<T>;
    if constexpr (I < std::tuple_size_v<tuple_t>) {
        constexpr std::size_t end = fixed_run_end<tuple_t, I>();
        if constexpr (end > I) {
            std::size_t const start = out.size();
            out.resize(start + fixed_run_size<tuple_t, I, end>());
            std::uint8_t* at = out.data() + start;
            store_run<I, end>(at, value);
            append_elements<end>(out, value);
        } else {
            append_runs(out, element<I>(value));
            append_elements<I + 1>(out, value);
        }
    }
}

// Appends a value that holds byte strings to `out`, whose capacity takes
// it: the strings' contents are copied in once, never zeroed first as a
// resize over them would.
template <class T>
void append_runs(std::vector<std::uint8_t>& out, T const& value) {
    if constexpr (!has_bytes<T>()) {
        std::size_t const start = out.size();
        out.resize(start + detail::encoded_size(value));
        store(out.data() + start, value);
    } else if constexpr (is_bytes<T>) {
        std::size_t const start = out.size();
        out.resize(start + 4);
        store_integer(out.data() + start, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    } else if constexpr (is_optional<T>::value) {
        out.push_back(value ? 1 : 0);
        if (value) {
            append_runs(out, *value);
        }
    } else if constexpr (is_tuple<T>::value || is_listed<T>()) {
        append_elements<0>(out, value);
    } else {
        append_runs(out, tuple_mapping_t<T>::to_tuple(value));
    }
}

// The most bytes a value is stored on the stack in before it is copied to
// its vector (a session takes 63).
inline constexpr std::size_t small_encoding = 256;

// Whether a T is stored on the stack first: without byte strings, no value
// of it takes more than small_encoding bytes. Then it is sized by storing
// it, and its vector is made of exactly those bytes, never zeroed first.
template <class T>
constexpr bool stored_on_stack() {
    if constexpr (has_bytes<T>()) {
        return false;
    } else {
        return max_size<T>() <= small_encoding;
    }
}

// Appends `value`, which writable() gave, growing `out` once.
template <class T>
void append(std::vector<std::uint8_t>& out, T const& value) {
    if constexpr (stored_on_stack<T>()) {
        std::array<std::uint8_t, max_size<T>()> buffer;
        std::uint8_t* const end = store(buffer.data(), value);
        out.insert(out.end(), buffer.data(), end);
    } else if constexpr (has_bytes<T>()) {
        out.reserve(out.size() + detail::encoded_size(value));
        append_runs(out, value);
    } else {
        std::size_t const start = out.size();
        out.resize(start + detail::encoded_size(value));
        store(out.data() + start, value);
    }
}

// The encoding of `value`, which writable() gave, in a vector of exactly
// its size.
template <class T>
std::vector<std::uint8_t> fresh(T const& value) {
    if constexpr (stored_on_stack<T>()) {
        std::array<std::uint8_t, max_size<T>()> buffer;
        std::uint8_t* const end = store(buffer.data(), value);
        return {buffer.data(), end};
    } else if constexpr (has_bytes<T>()) {
        std::vector<std::uint8_t> out;
        append(out, value);
        return out;
    } else {
        std::vector<std::uint8_t> out(detail::encoded_size(value));
        store(out.data(), value);
        return out;
    }
}

}  // namespace vexo::detail
