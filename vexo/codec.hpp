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
// encode() sizes the value first and then writes it into one buffer of
// exactly that size: fixed-size fields are stored through a pointer, and a
// value holding byte strings is appended in runs, each string's contents
// copied once. A mapped value with a member list (<vexo/members.hpp>) is
// read member by member in place; any other is converted to its tuple once,
// nested ones included.
//
// decode() accepts exactly one encoding of each value and nothing after it.
// Malformed input raises parse_error_t naming what was wrong and the byte
// offset; a length is checked against the remaining input before anything
// is allocated, so decoding never allocates more than its input holds.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/detail/codec_read.hpp>
#include <vexo/detail/codec_traits.hpp>
#include <vexo/detail/codec_write.hpp>
#include <vexo/mapping.hpp>
#include <vexo/parse_error.hpp>

namespace vexo {

// The number of bytes that encode(value) gives. A mapped value without a
// member list is measured through its mapping, which takes a copy: to build
// a buffer, encode_into sizes and writes in one pass.
template <class T>
std::size_t encoded_size(T const& value) {
    if constexpr (!detail::usable<T>()) {
        return 0;
    } else {
        decltype(auto) elements = detail::elements_of(value);
        return detail::encoded_size(detail::writable(std::move(elements)));
    }
}

// Appends the encoding of `value` to `out`, growing it once. A listed value
// is read where it is; another mapped value passed as an rvalue is moved
// into its tuple, an lvalue copied, as to_tuple takes its argument by value.
template <class T>
void encode_into(std::vector<std::uint8_t>& out, T&& value) {
    if constexpr (detail::usable<std::decay_t<T>>()) {
        detail::append(out, detail::writable(detail::elements_of(std::forward<T>(value))));
    }
}

// The encoding of `value`, in one allocation of exactly its size.
template <class T>
std::vector<std::uint8_t> encode(T&& value) {
    if constexpr (!detail::usable<std::decay_t<T>>()) {
        return {};
    } else {
        return detail::fresh(detail::writable(detail::elements_of(std::forward<T>(value))));
    }
}

// The value encoded in exactly the `size` bytes at `data`. Every type read
// must be default-constructible: values are read into default-constructed
// objects.
template <class T>
T decode(std::uint8_t const* data, std::size_t size) {
    detail::reader_t in(data, size);
    if constexpr (!detail::usable<T>()) {
        return T{};
    } else if constexpr (detail::is_scalar<T> || detail::is_bytes<T> ||
                         detail::is_optional<T>::value || detail::is_tuple<T>::value) {
        return detail::read_value<T>(in, true);
    } else {
        return tuple_mapping_t<T>::from_tuple(
            detail::read_value<detail::mapped_tuple_t<T>>(in, true));
    }
}

template <class T>
T decode(std::vector<std::uint8_t> const& bytes) {
    return decode<T>(bytes.data(), bytes.size());
}

}  // namespace vexo
