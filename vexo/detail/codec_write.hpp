#pragma once

// The writer: sizes a value, then stores it into a buffer of exactly that
// size. Included through <vexo/codec.hpp>.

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
// contents. T may hold mapped parts of a fixed size.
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
        return std::apply(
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

// Stores a value at `out`, which has room for it; returns its end. A mapped
// part is converted here, once.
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
    } else if constexpr (is_tuple<T>::value) {
        std::apply([&out](auto const&... elements) { ((out = store(out, elements)), ...); }, value);
        return out;
    } else {
        return store(out, tuple_mapping_t<T>::to_tuple(value));
    }
}

// What is written for a value: the value itself where its mapped parts are
// of fixed size, else its plain form, so that each part is converted once.
template <class T>
decltype(auto) writable(T&& value) {
    if constexpr (only_fixed_mapped<std::decay_t<T>>()) {
        return std::forward<T>(value);
    } else {
        return to_plain(std::forward<T>(value));
    }
}

// The elements to write for a value: a mapped value's tuple, else itself.
template <class T>
decltype(auto) elements_of(T&& value) {
    using V = std::decay_t<T>;
    if constexpr (is_scalar<V> || is_bytes<V> || is_optional<V>::value || is_tuple<V>::value) {
        return std::forward<T>(value);
    } else {
        return tuple_mapping_t<V>::to_tuple(std::forward<T>(value));
    }
}

template <class T>
void append_runs(std::vector<std::uint8_t>& out, T const& value);

template <std::size_t I, std::size_t End, class Tuple>
void store_run(std::uint8_t*& at, Tuple const& t) {
    if constexpr (I < End) {
        at = store(at, std::get<I>(t));
        store_run<I + 1, End>(at, t);
    }
}

// Elements I and on of a tuple: each run of fixed-size elements is stored
// through a pointer after one resize, the rest appended in turn.
template <std::size_t I, class Tuple>
void append_elements(std::vector<std::uint8_t>& out, Tuple const& t) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        constexpr std::size_t end = fixed_run_end<Tuple, I>();
        if constexpr (end > I) {
            std::size_t const start = out.size();
            out.resize(start + fixed_run_size<Tuple, I, end>());
            std::uint8_t* at = out.data() + start;
            store_run<I, end>(at, t);
            append_elements<end>(out, t);
        } else {
            append_runs(out, std::get<I>(t));
            append_elements<I + 1>(out, t);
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
    } else if constexpr (is_tuple<T>::value) {
        append_elements<0>(out, value);
    } else {
        append_runs(out, tuple_mapping_t<T>::to_tuple(value));
    }
}

// Appends `value`, which writable() gave, growing `out` once.
template <class T>
void append(std::vector<std::uint8_t>& out, T const& value) {
    std::size_t const size = detail::encoded_size(value);
    if constexpr (has_bytes<T>()) {
        out.reserve(out.size() + size);
        append_runs(out, value);
    } else {
        std::size_t const start = out.size();
        out.resize(start + size);
        store(out.data() + start, value);
    }
}

// The encoding of `value`, which writable() gave, in a vector of exactly
// its size.
template <class T>
std::vector<std::uint8_t> fresh(T const& value) {
    if constexpr (has_bytes<T>()) {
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
