#pragma once

// The wire encoding of vexo values, and encode/decode over byte vectors.
//
//   bool                    1 byte, 0 or 1
//   integers                little-endian, at their own width
//   enumeration E           its int value as 32 bits; read back through
//                           enum_mapping_t<E>::from_underlying
//   std::optional<T>        a presence byte, 0 or 1, then the value if present
//   std::vector<uint8_t>    a 32-bit length, then that many bytes
//   std::tuple<...>         its elements in order, nothing between or around
//   any T with a            the elements of tuple_mapping_t<T>::to_tuple(value),
//   tuple_mapping_t         read back through from_tuple
//
// decode() accepts exactly one encoding of each value and nothing after it.
// Malformed input raises parse_error_t naming what was wrong and the byte
// offset; a length is checked against the remaining input before anything
// is allocated, so decoding never allocates more than its input holds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/export.hpp>
#include <vexo/mapping.hpp>
#include <vexo/parse_error.hpp>

namespace vexo {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
constexpr bool is_bytes = std::is_same_v<T, std::vector<std::uint8_t>>;

// Everything that is not a built-in form goes through its tuple mapping.
template <class T>
constexpr bool is_mapped = !std::is_integral_v<T> && !std::is_enum_v<T> && !is_optional<T>::value &&
                           !is_tuple<T>::value && !is_bytes<T>;

template <class T>
using mapped_tuple_t = decltype(tuple_mapping_t<T>::to_tuple(std::declval<T>()));

// The messages of malformed input, kept out of line and off the inlined paths.
[[noreturn]] VEXO_EXPORT void throw_truncated(std::size_t offset, std::size_t needed,
                                              std::size_t remaining);
[[noreturn]] VEXO_EXPORT void throw_bad_flag(std::size_t offset, std::uint8_t byte,
                                             char const* what);
[[noreturn]] VEXO_EXPORT void throw_bad_length(std::size_t offset, std::size_t length,
                                               std::size_t remaining);
[[noreturn]] VEXO_EXPORT void throw_left_over(std::size_t offset, std::size_t count);

template <class T>
std::size_t encoded_size(T const& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_enum_v<T>) {
        return 4;
    } else if constexpr (is_optional<T>::value) {
        return 1 + (value ? encoded_size(*value) : 0);
    } else if constexpr (is_bytes<T>) {
        return 4 + value.size();
    } else if constexpr (is_tuple<T>::value) {
        return std::apply(
            [](auto const&... elements) { return (std::size_t{0} + ... + encoded_size(elements)); },
            value);
    } else {
        // A mapped value nested in another is converted here and again by
        // write(): cheap for small parts such as encbase's, a second copy for
        // large ones. A top-level value is converted once, by encode().
        return encoded_size(tuple_mapping_t<T>::to_tuple(value));
    }
}

// The wire is little-endian: on such a host an integer is copied as it is.
constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class U>
void put_integer(std::vector<std::uint8_t>& out, U bits) {
    static_assert(std::is_unsigned_v<U>);
    std::uint8_t bytes[sizeof(U)];
    if constexpr (little_endian_host) {
        std::memcpy(bytes, &bits, sizeof(U));
    } else {
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
    }
    out.insert(out.end(), bytes, bytes + sizeof(U));
}

template <class T>
void write(std::vector<std::uint8_t>& out, T const& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out.push_back(value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
        put_integer(out, static_cast<std::make_unsigned_t<T>>(value));
    } else if constexpr (std::is_enum_v<T>) {
        put_integer(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    } else if constexpr (is_optional<T>::value) {
        out.push_back(value ? 1 : 0);
        if (value) {
            write(out, *value);
        }
    } else if constexpr (is_bytes<T>) {
        if (value.size() > 0xFFFFFFFFu) {
            throw std::length_error("vexo::encode: a byte string holds at most 4294967295 bytes");
        }
        put_integer(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    } else if constexpr (is_tuple<T>::value) {
        std::apply([&out](auto const&... elements) { (write(out, elements), ...); }, value);
    } else {
        write(out, tuple_mapping_t<T>::to_tuple(value));
    }
}

class reader_t {
  public:
    reader_t(std::uint8_t const* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::size_t offset() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return size_ - offset_; }

    // The next `count` bytes, which must be there.
    std::uint8_t const* take(std::size_t count) {
        if (count > remaining()) {
            throw_truncated(offset_, count, remaining());
        }
        std::uint8_t const* bytes = data_ + offset_;
        offset_ += count;
        return bytes;
    }

    template <class U>
    U integer() {
        std::uint8_t const* bytes = take(sizeof(U));
        U bits = 0;
        if constexpr (little_endian_host) {
            std::memcpy(&bits, bytes, sizeof(U));  // one load
        } else {
            for (std::size_t i = 0; i < sizeof(U); ++i) {
                bits |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
            }
        }
        return bits;
    }

    bool flag(char const* what) {
        std::size_t const at = offset_;
        std::uint8_t const byte = *take(1);
        if (byte > 1) {
            throw_bad_flag(at, byte, what);
        }
        return byte == 1;
    }

  private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

template <class T>
T read_value(reader_t& in, bool whole = false);

// Reads into `out`, which starts default-constructed. Filling the caller's
// object instead of returning values keeps small optionals out of the return
// path, where packing their parts costs a store-forwarding stall each.
template <class T>
void read_into(reader_t& in, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out = in.flag("bool");
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(in.integer<std::make_unsigned_t<T>>());
    } else if constexpr (std::is_enum_v<T>) {
        auto const value = static_cast<std::int32_t>(in.integer<std::uint32_t>());
        out = enum_mapping_t<T>::from_underlying(value);
    } else if constexpr (is_optional<T>::value) {
        if (in.flag("optional's presence")) {
            read_into(in, out.emplace());
        } else {
            out.reset();
        }
    } else if constexpr (is_bytes<T>) {
        std::size_t const at = in.offset();
        std::size_t const length = in.integer<std::uint32_t>();
        if (length > in.remaining()) {
            throw_bad_length(at, length, in.remaining());
        }
        std::uint8_t const* bytes = in.take(length);
        out.assign(bytes, bytes + length);
    } else if constexpr (is_tuple<T>::value) {
        // A fold over the comma operator reads the elements in order.
        std::apply([&in](auto&... elements) { (read_into(in, elements), ...); }, out);
    } else {
        out = tuple_mapping_t<T>::from_tuple(read_value<mapped_tuple_t<T>>(in));
    }
}

// A value read into a fresh object; with `whole`, the input must end there.
// Returned by value, it is built where the caller puts it: given straight to
// from_tuple, the tuple is read into the argument itself, and no copy of
// freshly written fields is loaded back.
template <class T>
T read_value(reader_t& in, bool whole) {
    T value{};
    read_into(in, value);
    if (whole && in.remaining() != 0) {
        throw_left_over(in.offset(), in.remaining());
    }
    return value;
}

}  // namespace detail

// The encoding of `value`. A mapped value passed as an rvalue is moved into
// its tuple; an lvalue is copied, as to_tuple takes its argument by value.
template <class T>
std::vector<std::uint8_t> encode(T&& value) {
    using value_type = std::decay_t<T>;
    std::vector<std::uint8_t> out;
    if constexpr (detail::is_mapped<value_type>) {
        auto const elements = tuple_mapping_t<value_type>::to_tuple(std::forward<T>(value));
        out.reserve(detail::encoded_size(elements));
        detail::write(out, elements);
    } else {
        out.reserve(detail::encoded_size(value));
        detail::write(out, value);
    }
    return out;
}

// The value encoded in exactly the `size` bytes at `data`. Every type read
// must be default-constructible: values are read into default-constructed
// objects.
template <class T>
T decode(std::uint8_t const* data, std::size_t size) {
    detail::reader_t in(data, size);
    if constexpr (detail::is_mapped<T>) {
        return tuple_mapping_t<T>::from_tuple(
            detail::read_value<detail::mapped_tuple_t<T>>(in, true));
    } else {
        return detail::read_value<T>(in, true);
    }
}

template <class T>
T decode(std::vector<std::uint8_t> const& bytes) {
    return decode<T>(bytes.data(), bytes.size());
}

}  // namespace vexo
