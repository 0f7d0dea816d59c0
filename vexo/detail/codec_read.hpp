#pragma once

// The reader: checks each run of fixed-size fields against the input once,
// and names the field and offset of any fault. Included through
// <vexo/codec.hpp>.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <vexo/detail/codec_traits.hpp>
#include <vexo/export.hpp>
#include <vexo/mapping.hpp>

namespace vexo::detail {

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

// A run of fixed-size elements is checked against the input once. Where the
// input is too short, the run is read field by field, so that the error
// names the field where the input ends.
template <std::size_t I, class Tuple>
[[gnu::always_inline]] inline void read_elements(reader_t& in, Tuple& t) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        constexpr std::size_t end = fixed_run_end<Tuple, I>();
        if constexpr (end > I) {
            if (in.remaining() >= fixed_run_size<Tuple, I, end>()) {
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
            if (in.remaining() >= 1 + fixed_size<U>()) {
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

// A mapped type's tuple, as the argument of its from_tuple. A tuple of
// scalars is built from the values read, straight into the argument; its
// fields are never stored once and copied again. Other tuples are read into
// place.
template <class Tuple, bool Checked>
[[gnu::always_inline]] inline Tuple read_mapped(reader_t& in) {
    if constexpr (is_scalar_tuple<Tuple>()) {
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

}  // namespace vexo::detail
