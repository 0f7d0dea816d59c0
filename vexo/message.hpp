#pragma once

// Messages that evolve: a header ahead of each encoded value says which
// protocol, which message type, which schema version the sender wrote and
// the layout of that version, so that peers built at different versions
// read each other by rule and never misread.
//
//   offset  size  field (little-endian)
//   0       2     schema: the protocol's marker
//   2       2     message type
//   4       2     version the sender wrote, from 1
//   6       4     fingerprint of that version's layout
//   10      4     body length: every byte after the header
//
// A message type's members are only ever added at its end, each marked with
// the version that added it (message_traits_t::since). A reader of version
// N given a body written at version M:
//   - M == N: reads it whole, as vexo::decode does;
//   - M < N:  reads the members M had; the later ones keep their defaults;
//   - M > N:  reads the members it knows and skips the rest, whose end the
//             body length gives.
// A version of 0, or a fingerprint other than the reader's own for the same
// version (two builds that claim one version with different layouts),
// raises version_error_t; anything else malformed, parse_error_t.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/bytes.hpp>
#include <vexo/codec.hpp>
#include <vexo/export.hpp>
#include <vexo/parse_error.hpp>

namespace vexo {

inline constexpr std::size_t message_header_size = 14;

struct message_header_t {
    std::uint16_t schema = 0;
    std::uint16_t type = 0;
    std::uint16_t version = 0;
    std::uint32_t fingerprint = 0;
    std::uint32_t body_size = 0;
};

// Makes T a message. A specialization, beside T, provides
//   static constexpr std::uint16_t schema;   // the protocol's marker
//   static constexpr std::uint16_t type;     // the message type, unique in the schema
//   static constexpr std::uint16_t version;  // the version this build writes
//   static constexpr std::array<std::uint16_t, N> since;  // per tuple element
// where `since` gives, for each element of T's tuple in order, the version
// that added it: 1 for the first members, never decreasing, none above
// `version`.
template <class T>
struct message_traits_t;

// A peer that speaks another version of a message in a way this build
// cannot read: a version of 0, or the same version with another layout.
class VEXO_EXPORT version_error_t : public parse_error_t {
  public:
    explicit version_error_t(std::string const& message);
    version_error_t(version_error_t const&) = default;
    version_error_t& operator=(version_error_t const&) = default;
    ~version_error_t() override;
};

// Writes `header` at `out` (message_header_size bytes).
VEXO_EXPORT void write_message_header(std::uint8_t* out, message_header_t const& header);

// The header at the start of `message`. parse_error_t when it is shorter
// than a header, or when the body length is not exactly the bytes after it.
VEXO_EXPORT message_header_t read_message_header(byte_view_t message);

namespace detail {

// FNV-1a over a sequence of small codes that spell out a layout.
constexpr std::uint32_t fold_code(std::uint32_t hash, std::uint32_t code) noexcept {
    for (int i = 0; i < 4; ++i) {
        hash ^= (code >> (8 * i)) & 0xFFu;
        hash *= 16777619u;
    }
    return hash;
}

inline constexpr std::uint32_t fingerprint_basis = 2166136261u;

template <class T>
constexpr std::uint32_t fold_layout(std::uint32_t hash);

template <class Tuple, std::size_t... I>
constexpr std::uint32_t fold_elements(std::uint32_t hash, std::size_t count,
                                      std::index_sequence<I...>) {
    ((hash = I < count ? fold_layout<std::tuple_element_t<I, Tuple>>(hash) : hash), ...);
    return hash;
}

// The layout of T as the codec writes it: widths, signedness, optionals,
// byte strings and the nesting of tuples; not the names.
template <class T>
constexpr std::uint32_t fold_layout(std::uint32_t hash) {
    if constexpr (std::is_same_v<T, bool>) {
        return fold_code(hash, 1);
    } else if constexpr (std::is_integral_v<T>) {
        return fold_code(hash, (std::is_signed_v<T> ? 0x200u : 0x100u) + sizeof(T));
    } else if constexpr (std::is_enum_v<T>) {
        return fold_code(hash, 0x304u);  // written in 32 bits, whatever it is declared as
    } else if constexpr (is_bytes<T>) {
        return fold_code(hash, 0x400u);
    } else if constexpr (is_optional<T>::value) {
        return fold_layout<typename T::value_type>(fold_code(hash, 0x500u));
    } else if constexpr (is_tuple<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        hash = fold_code(hash, 0x600u + static_cast<std::uint32_t>(n));
        hash = fold_elements<T>(hash, n, std::make_index_sequence<n>());
        return fold_code(hash, 0x700u);
    } else {
        return fold_layout<mapped_tuple_t<T>>(hash);
    }
}

// How many of T's tuple elements a body written at `version` holds.
template <class T>
constexpr std::size_t elements_at(std::uint16_t version) {
    std::size_t count = 0;
    for (auto const since : message_traits_t<T>::since) {
        count += since <= version ? 1 : 0;
    }
    return count;
}

template <class T>
constexpr bool since_is_well_formed() {
    using tuple_t = mapped_tuple_t<T>;
    constexpr auto since = message_traits_t<T>::since;
    if (since.size() != std::tuple_size_v<tuple_t> || since.size() == 0 || since[0] != 1) {
        return false;
    }
    for (std::size_t i = 0; i < since.size(); ++i) {
        if (since[i] > message_traits_t<T>::version || (i > 0 && since[i] < since[i - 1])) {
            return false;
        }
    }
    return message_traits_t<T>::version >= 1;
}

template <class Tuple, std::size_t... I>
void read_first(reader_t& in, Tuple& t, std::size_t count, std::index_sequence<I...>) {
    ((I < count ? read_into<true>(in, std::get<I>(t)) : void()), ...);
}

[[noreturn]] VEXO_EXPORT void throw_other_message(message_header_t const& header,
                                                  std::uint16_t schema, std::uint16_t type);
[[noreturn]] VEXO_EXPORT void throw_bad_version(message_header_t const& header,
                                                std::uint16_t own_version,
                                                std::uint32_t own_fingerprint);

}  // namespace detail

// The fingerprint of T's layout at `version` (its own by default): the
// members that version has, in order.
template <class T>
constexpr std::uint32_t fingerprint(std::uint16_t version = message_traits_t<T>::version) {
    using tuple_t = detail::mapped_tuple_t<T>;
    std::uint32_t hash = detail::fold_code(detail::fingerprint_basis, message_traits_t<T>::type);
    std::size_t const count = detail::elements_at<T>(version);
    hash = detail::fold_code(hash, 0x600u + static_cast<std::uint32_t>(count));
    hash = detail::fold_elements<tuple_t>(hash, count,
                                          std::make_index_sequence<std::tuple_size_v<tuple_t>>());
    return detail::fold_code(hash, 0x700u);
}

// The header this build writes for a T whose body is `body_size` bytes.
template <class T>
constexpr message_header_t message_header_of(std::uint32_t body_size) {
    return {message_traits_t<T>::schema, message_traits_t<T>::type, message_traits_t<T>::version,
            fingerprint<T>(), body_size};
}

// Appends `value` as a message, its header included, to `out`.
template <class T>
void encode_message_into(std::vector<std::uint8_t>& out, T const& value) {
    static_assert(detail::since_is_well_formed<T>(),
                  "vexo: message_traits_t<T>::since gives one version per tuple element, from "
                  "1, never decreasing, none above the version");
    std::size_t const start = out.size();
    out.resize(start + message_header_size);
    encode_into(out, value);
    std::size_t const body = out.size() - start - message_header_size;
    if (body > 0xFFFFFFFFu) {
        out.resize(start);
        throw std::length_error("vexo: a message body holds at most 4294967295 bytes");
    }
    write_message_header(out.data() + start,
                         message_header_of<T>(static_cast<std::uint32_t>(body)));
}

// The T in `body`, written as `header` says, read by the rules above. The
// header's schema and type are the caller's to check; its body_size is not
// used: `body` is the whole body.
template <class T>
T decode_message_body(message_header_t const& header, byte_view_t body) {
    static_assert(detail::since_is_well_formed<T>(),
                  "vexo: message_traits_t<T>::since gives one version per tuple element, from "
                  "1, never decreasing, none above the version");
    using traits = message_traits_t<T>;
    if (header.version == traits::version && header.fingerprint == fingerprint<T>()) {
        return decode<T>(body.data, body.size);
    }
    if (header.version == 0 || header.version == traits::version ||
        (header.version < traits::version &&
         header.fingerprint != fingerprint<T>(header.version))) {
        detail::throw_bad_version(header, traits::version, fingerprint<T>(header.version));
    }
    // Another version: the members both know, then defaults or skipped bytes.
    using tuple_t = detail::mapped_tuple_t<T>;
    tuple_t elements = tuple_mapping_t<T>::to_tuple(T{});
    detail::reader_t in(body.data, body.size);
    detail::read_first(in, elements, detail::elements_at<T>(header.version),
                       std::make_index_sequence<std::tuple_size_v<tuple_t>>());
    if (header.version < traits::version && in.remaining() != 0) {
        detail::throw_left_over(in.offset(), in.remaining());
    }
    return tuple_mapping_t<T>::from_tuple(std::move(elements));
}

// The T in `message`, its header included, read by the rules above.
template <class T>
T decode_message(byte_view_t message) {
    message_header_t const header = read_message_header(message);
    if (header.schema != message_traits_t<T>::schema || header.type != message_traits_t<T>::type) {
        detail::throw_other_message(header, message_traits_t<T>::schema, message_traits_t<T>::type);
    }
    return decode_message_body<T>(header, {message.data + message_header_size, header.body_size});
}

}  // namespace vexo
