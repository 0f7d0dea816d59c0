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
// copied once. A mapped value is converted to its tuple once, nested ones
// included.
//
// decode() accepts exactly one encoding of each value and nothing after it.
// Malformed input raises parse_error_t naming what was wrong and the byte
// offset; a length is checked against the remaining input before anything
// is allocated, so decoding never allocates more than its input holds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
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

// Whether T has a tuple_mapping_t specialization with a usable to_tuple.
template <class T, class = void>
struct has_tuple_mapping : std::false_type {};
template <class T>
struct has_tuple_mapping<T, std::void_t<decltype(tuple_mapping_t<T>::to_tuple(std::declval<T>()))>>
    : std::true_type {};
template <class T>
inline constexpr bool has_tuple_mapping_v = has_tuple_mapping<T>::value;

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

template <class T>
constexpr bool is_scalar = std::is_integral_v<T> || std::is_enum_v<T>;

template <class T>
using mapped_tuple_t = decltype(tuple_mapping_t<T>::to_tuple(std::declval<T>()));

template <class T>
constexpr bool is_encodable();

template <class T>
constexpr bool enum_fits() {
    if constexpr (std::is_enum_v<T>) {
        return sizeof(std::underlying_type_t<T>) <= 4;
    } else {
        return true;
    }
}

template <class T>
constexpr bool enums_fit();
template <class... Ts>
constexpr bool all_enums_fit(std::tuple<Ts...> const*) {
    return (true && ... && enums_fit<Ts>());
}

// Whether every enumeration inside T fits the 32 bits it is written in.
template <class T>
constexpr bool enums_fit() {
    if constexpr (is_optional<T>::value) {
        return enums_fit<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return all_enums_fit(static_cast<T const*>(nullptr));
    } else if constexpr (!is_scalar<T> && !is_bytes<T> && has_tuple_mapping_v<T>) {
        return enums_fit<mapped_tuple_t<T>>();
    } else {
        return enum_fits<T>();
    }
}

// Folds over a tuple's element types, through a pointer: no tuple is made.
template <class... Ts>
constexpr bool all_encodable(std::tuple<Ts...> const*) {
    return (true && ... && is_encodable<Ts>());
}

// Whether the codec takes T, and everything T is made of.
template <class T>
constexpr bool is_encodable() {
    if constexpr (is_scalar<T>) {
        return enum_fits<T>();
    } else if constexpr (is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return is_encodable<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return all_encodable(static_cast<T const*>(nullptr));
    } else if constexpr (has_tuple_mapping_v<T>) {
        return is_encodable<mapped_tuple_t<T>>();
    } else {
        return false;
    }
}

// Every entry point tests this first, in an `if constexpr`, so that misuse
// stops at one readable sentence instead of deep inside the templates.
template <class T>
constexpr bool usable() {
    static_assert(enums_fit<T>(),
                  "vexo: an enumeration travels as 32 bits; its underlying type must fit them");
    static_assert(!enums_fit<T>() || is_encodable<T>(),
                  "vexo: the codec takes bool, integers, enumerations, std::optional, "
                  "std::vector<std::uint8_t>, std::tuple, and types with a tuple_mapping_t, "
                  "made of these");
    return is_encodable<T>();
}

// The value with every mapped part replaced by its tuple: what is written.
template <class T, class = void>
struct plain {
    using type = T;
};
template <class T>
using plain_t = typename plain<T>::type;
template <class T>
struct plain<std::optional<T>> {
    using type = std::optional<plain_t<T>>;
};
template <class... Ts>
struct plain<std::tuple<Ts...>> {
    using type = std::tuple<plain_t<Ts>...>;
};
template <class T>
struct plain<T, std::enable_if_t<has_tuple_mapping_v<T>>> {
    using type = plain_t<mapped_tuple_t<T>>;
};

template <class T>
constexpr bool is_plain = std::is_same_v<plain_t<T>, T>;

// Converts every mapped part once; what is already plain is moved or copied.
template <class T>
plain_t<std::decay_t<T>> to_plain(T&& value) {
    using V = std::decay_t<T>;
    if constexpr (is_plain<V>) {
        return std::forward<T>(value);
    } else if constexpr (is_optional<V>::value) {
        if (!value) {
            return std::nullopt;
        }
        return to_plain(*std::forward<T>(value));
    } else if constexpr (is_tuple<V>::value) {
        return std::apply(
            [](auto&&... elements) {
                return plain_t<V>(to_plain(std::forward<decltype(elements)>(elements))...);
            },
            std::forward<T>(value));
    } else {
        return to_plain(tuple_mapping_t<V>::to_tuple(std::forward<T>(value)));
    }
}

template <class T>
constexpr std::size_t fixed_size();
template <class T>
constexpr bool is_fixed();

template <class... Ts>
constexpr std::size_t fixed_size_of(std::tuple<Ts...> const*) {
    return (std::size_t{0} + ... + fixed_size<Ts>());
}
template <class... Ts>
constexpr bool all_fixed(std::tuple<Ts...> const*) {
    return (true && ... && is_fixed<Ts>());
}

// The bytes that every value of a plain T takes whatever it holds: scalars,
// presence bytes and length fields. Known at compile time.
template <class T>
constexpr std::size_t fixed_size() {
    if constexpr (std::is_same_v<T, bool> || is_optional<T>::value) {
        return 1;  // the value, or the presence byte
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_enum_v<T> || is_bytes<T>) {
        return 4;  // the int value, or the length
    } else {
        return fixed_size_of(static_cast<T const*>(nullptr));
    }
}

// Whether every value of a plain T has the same size.
template <class T>
constexpr bool is_fixed() {
    if constexpr (is_scalar<T>) {
        return true;
    } else if constexpr (is_tuple<T>::value) {
        return all_fixed(static_cast<T const*>(nullptr));
    } else {
        return false;
    }
}

[[noreturn]] VEXO_EXPORT void throw_too_long(std::size_t size);

// Whether every encoding of T (its mapping's tuple, for a mapped T) has the
// same size: no optional and no byte string inside.
template <class T>
constexpr bool is_fixed_on_wire() {
    return is_fixed<plain_t<T>>();
}

// Whether every mapped part inside T has a fixed size: then T is sized
// without converting them, and each is converted once, where it is stored.
template <class T>
constexpr bool only_fixed_mapped();
template <class... Ts>
constexpr bool all_only_fixed_mapped(std::tuple<Ts...> const*) {
    return (true && ... && only_fixed_mapped<Ts>());
}
template <class T>
constexpr bool only_fixed_mapped() {
    if constexpr (is_scalar<T> || is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return only_fixed_mapped<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return all_only_fixed_mapped(static_cast<T const*>(nullptr));
    } else {
        return is_fixed_on_wire<T>();
    }
}

// The bytes beyond fixed_size<plain_t<T>>(): optional payloads and
// byte-string contents. T may hold mapped parts of a fixed size.
template <class T>
[[gnu::always_inline]] inline std::size_t variable_size(T const& value) {
    if constexpr (is_fixed_on_wire<T>()) {
        return 0;
    } else if constexpr (is_optional<T>::value) {
        return value ? fixed_size<plain_t<typename T::value_type>>() + variable_size(*value) : 0;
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

template <class T>
std::size_t write_size(T const& value) {
    return fixed_size<plain_t<T>>() + variable_size(value);
}

// The wire is little-endian: on such a host an integer is copied as it is.
constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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

// The messages of malformed input, kept out of line and off the inlined paths.
[[noreturn]] VEXO_EXPORT void throw_truncated(std::size_t offset, std::size_t needed,
                                              std::size_t remaining);
[[noreturn]] VEXO_EXPORT void throw_bad_flag(std::size_t offset, std::uint8_t byte,
                                             char const* what);
[[noreturn]] VEXO_EXPORT void throw_bad_length(std::size_t offset, std::size_t length,
                                               std::size_t remaining);
[[noreturn]] VEXO_EXPORT void throw_left_over(std::size_t offset, std::size_t count);

class reader_t {
  public:
    reader_t(std::uint8_t const* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::size_t offset() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return size_ - offset_; }

    // The next `count` bytes. Checked, they must be there; unchecked, the
    // caller has made sure that they are.
    template <bool Checked>
    [[gnu::always_inline]] std::uint8_t const* take(std::size_t count) {
        if (Checked && count > remaining()) {
            throw_truncated(offset_, count, remaining());
        }
        std::uint8_t const* bytes = data_ + offset_;
        offset_ += count;
        return bytes;
    }

    template <class U, bool Checked>
    [[gnu::always_inline]] U integer() {
        std::uint8_t const* bytes = take<Checked>(sizeof(U));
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

    template <bool Checked>
    [[gnu::always_inline]] bool flag(char const* what) {
        std::size_t const at = offset_;
        std::uint8_t const byte = *take<Checked>(1);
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

// Bytes a fixed-size T takes on the wire, its mapped parts included.
template <class T>
constexpr std::size_t wire_size() {
    return fixed_size<plain_t<T>>();
}

template <class T, bool Checked = true>
[[gnu::always_inline]] inline T read_value(reader_t& in, bool whole = false);

template <bool Checked, class T>
[[gnu::always_inline]] inline void read_into(reader_t& in, T& out);

// Elements I to End-1 of a tuple, in order.
template <bool Checked, std::size_t I, std::size_t End, class Tuple>
[[gnu::always_inline]] inline void read_run(reader_t& in, Tuple& t) {
    if constexpr (I < End) {
        read_into<Checked>(in, std::get<I>(t));
        read_run<Checked, I + 1, End>(in, t);
    }
}

// The end of the run of fixed-size elements that starts at I.
template <class Tuple, std::size_t I>
constexpr std::size_t fixed_run_end() {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        if constexpr (is_fixed_on_wire<std::tuple_element_t<I, Tuple>>()) {
            return fixed_run_end<Tuple, I + 1>();
        } else {
            return I;
        }
    } else {
        return I;
    }
}

template <class Tuple, std::size_t I, std::size_t End>
constexpr std::size_t run_size() {
    if constexpr (I < End) {
        return wire_size<std::tuple_element_t<I, Tuple>>() + run_size<Tuple, I + 1, End>();
    } else {
        return 0;
    }
}

// A run of fixed-size elements is checked against the input once. Where the
// input is too short, the run is read field by field, so that the error
// names the field where the input ends, as it always has.
template <std::size_t I, class Tuple>
[[gnu::always_inline]] inline void read_elements(reader_t& in, Tuple& t) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        constexpr std::size_t end = fixed_run_end<Tuple, I>();
        if constexpr (end > I) {
            if (in.remaining() >= run_size<Tuple, I, end>()) {
                read_run<false, I, end>(in, t);
            } else {
                read_run<true, I, end>(in, t);
            }
            read_elements<end>(in, t);
        } else {
            read_into<true>(in, std::get<I>(t));
            read_elements<I + 1>(in, t);
        }
    }
}

template <class T>
[[gnu::always_inline]] inline T read_scalar(reader_t& in) {
    T value{};
    read_into<false>(in, value);
    return value;
}

template <class Tuple, bool Checked>
[[gnu::always_inline]] inline Tuple read_mapped(reader_t& in);

// A tuple of scalars whose bytes are known to be there, built from its
// fields in order: a braced list is evaluated left to right.
template <class Tuple, std::size_t... I>
[[gnu::always_inline]] inline Tuple read_scalars(reader_t& in, std::index_sequence<I...>) {
    return Tuple{read_scalar<std::tuple_element_t<I, Tuple>>(in)...};
}

// Reads into `out`, which starts default-constructed. Filling the caller's
// object instead of returning values keeps small optionals out of the return
// path, where packing their parts costs a store-forwarding stall each.
template <bool Checked, class T>
[[gnu::always_inline]] inline void read_into(reader_t& in, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out = in.flag<Checked>("bool");
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(in.integer<std::make_unsigned_t<T>, Checked>());
    } else if constexpr (std::is_enum_v<T>) {
        auto const value = static_cast<std::int32_t>(in.integer<std::uint32_t, Checked>());
        out = enum_mapping_t<T>::from_underlying(value);
    } else if constexpr (is_optional<T>::value) {
        using U = typename T::value_type;
        if constexpr (Checked && is_fixed_on_wire<U>()) {
            // The presence byte and the value, checked once when both fit.
            if (in.remaining() >= 1 + wire_size<U>()) {
                read_into<false>(in, out);
                return;
            }
        }
        if (in.flag<Checked>("optional's presence")) {
            read_into<Checked>(in, out.emplace());
        } else {
            out.reset();
        }
    } else if constexpr (is_bytes<T>) {
        std::size_t const at = in.offset();
        std::size_t const length = in.integer<std::uint32_t, Checked>();
        if (length > in.remaining()) {
            throw_bad_length(at, length, in.remaining());
        }
        std::uint8_t const* bytes = in.take<false>(length);
        out.assign(bytes, bytes + length);
    } else if constexpr (is_tuple<T>::value) {
        if constexpr (Checked) {
            read_elements<0>(in, out);
        } else {
            read_run<false, 0, std::tuple_size_v<T>>(in, out);
        }
    } else if constexpr (std::is_trivially_destructible_v<T>) {
        // from_tuple builds its result in `out` itself. Assigning a returned
        // copy instead would load it back at other widths than from_tuple
        // stored it, which stalls store forwarding on every value.
        ::new (static_cast<void*>(&out))
            T(tuple_mapping_t<T>::from_tuple(read_mapped<mapped_tuple_t<T>, Checked>(in)));
    } else {
        out = tuple_mapping_t<T>::from_tuple(read_mapped<mapped_tuple_t<T>, Checked>(in));
    }
}

// A value read into a fresh object; with `whole`, the input must end there.
// Returned by value, it is built where the caller puts it: given straight to
// from_tuple, the tuple is read into the argument itself, and no copy of
// freshly written fields is loaded back.
template <class T, bool Checked>
[[gnu::always_inline]] inline T read_value(reader_t& in, bool whole) {
    T value{};
    read_into<Checked>(in, value);
    if (whole && in.remaining() != 0) {
        throw_left_over(in.offset(), in.remaining());
    }
    return value;
}

template <class T>
constexpr bool has_bytes();
template <class... Ts>
constexpr bool any_bytes(std::tuple<Ts...> const*) {
    return (false || ... || has_bytes<Ts>());
}

// Whether a T holds a byte string somewhere, mapped parts included.
template <class T>
constexpr bool has_bytes() {
    if constexpr (is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return has_bytes<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return any_bytes(static_cast<T const*>(nullptr));
    } else if constexpr (is_scalar<T>) {
        return false;
    } else {
        return has_bytes<plain_t<T>>();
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
            out.resize(start + run_size<Tuple, I, end>());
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
        out.resize(start + write_size(value));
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
    std::size_t const size = write_size(value);
    if constexpr (has_bytes<T>()) {
        out.reserve(out.size() + size);
        append_runs(out, value);
    } else {
        std::size_t const start = out.size();
        out.resize(start + size);
        store(out.data() + start, value);
    }
}

// The encoding of `value` in a vector of exactly its size.
template <class T>
std::vector<std::uint8_t> fresh(T const& value) {
    if constexpr (has_bytes<T>()) {
        std::vector<std::uint8_t> out;
        append(out, value);
        return out;
    } else {
        std::vector<std::uint8_t> out(write_size(value));
        store(out.data(), value);
        return out;
    }
}

template <class... Ts>
constexpr bool all_scalar(std::tuple<Ts...> const*) {
    return (true && ... && is_scalar<Ts>);
}

// A mapped type's tuple, as the argument of its from_tuple. A tuple of
// scalars is built from the values read, straight into the argument; its
// fields are never stored once and copied again. Other tuples are read into
// place.
template <class Tuple, bool Checked>
[[gnu::always_inline]] inline Tuple read_mapped(reader_t& in) {
    if constexpr (is_tuple<Tuple>::value && all_scalar(static_cast<Tuple const*>(nullptr))) {
        if constexpr (Checked) {
            if (in.remaining() < fixed_size<Tuple>()) {
                return read_value<Tuple, true>(in);  // names the field where the input ends
            }
        }
        return read_scalars<Tuple>(in, std::make_index_sequence<std::tuple_size_v<Tuple>>());
    } else {
        return read_value<Tuple, Checked>(in);
    }
}

}  // namespace detail

// The number of bytes that encode(value) gives. A mapped value is measured
// through its mapping, which takes a copy: to build a buffer, encode_into
// sizes and writes in one pass.
template <class T>
std::size_t encoded_size(T const& value) {
    if constexpr (!detail::usable<T>()) {
        return 0;
    } else {
        decltype(auto) elements = detail::elements_of(value);
        return detail::write_size(detail::writable(std::move(elements)));
    }
}

// Appends the encoding of `value` to `out`, growing it once. A mapped value
// passed as an rvalue is moved into its tuple; an lvalue is copied, as
// to_tuple takes its argument by value.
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
