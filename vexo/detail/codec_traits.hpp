#pragma once

// What the codec knows about a type at compile time: whether it takes it,
// its plain form (mapped parts replaced by their tuples), and the bytes its
// fixed part takes. Included through <vexo/codec.hpp>.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/mapping.hpp>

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

// A type passed as a value, so that a constexpr lambda can be asked about
// each element type of a tuple.
template <class T>
struct type_tag {
    using type = T;
};

// The one fold over a tuple's element types: `f` is called with a
// type_tag of each, and no tuple is made.
template <class Tuple>
struct element_types;
template <class... Ts>
struct element_types<std::tuple<Ts...>> {
    template <class F>
    static constexpr bool all([[maybe_unused]] F f) {
        return (true && ... && f(type_tag<Ts>{}));
    }
    template <class F>
    static constexpr bool any([[maybe_unused]] F f) {
        return (false || ... || f(type_tag<Ts>{}));
    }
    template <class F>
    static constexpr std::size_t sum([[maybe_unused]] F f) {
        return (std::size_t{0} + ... + f(type_tag<Ts>{}));
    }
};

template <class Tag>
using tagged_t = typename Tag::type;

template <class T>
constexpr bool enum_fits() {
    if constexpr (std::is_enum_v<T>) {
        return sizeof(std::underlying_type_t<T>) <= 4;
    } else {
        return true;
    }
}

// Whether every enumeration inside T fits the 32 bits it is written in.
template <class T>
constexpr bool enums_fit() {
    if constexpr (is_optional<T>::value) {
        return enums_fit<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::all([](auto e) { return enums_fit<tagged_t<decltype(e)>>(); });
    } else if constexpr (!is_scalar<T> && !is_bytes<T> && has_tuple_mapping_v<T>) {
        return enums_fit<mapped_tuple_t<T>>();
    } else {
        return enum_fits<T>();
    }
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
        return element_types<T>::all([](auto e) { return is_encodable<tagged_t<decltype(e)>>(); });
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

// The bytes that every value of T takes whatever it holds: scalars,
// presence bytes and length fields, its mapped parts included. For a T of
// fixed size, its whole encoding. Known at compile time.
template <class T>
constexpr std::size_t fixed_size() {
    if constexpr (std::is_same_v<T, bool> || is_optional<T>::value) {
        return 1;  // the value, or the presence byte
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_enum_v<T> || is_bytes<T>) {
        return 4;  // the int value, or the length
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::sum([](auto e) { return fixed_size<tagged_t<decltype(e)>>(); });
    } else {
        return fixed_size<mapped_tuple_t<T>>();
    }
}

// Whether every value of a plain T has the same size.
template <class T>
constexpr bool is_fixed() {
    if constexpr (is_scalar<T>) {
        return true;
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::all([](auto e) { return is_fixed<tagged_t<decltype(e)>>(); });
    } else {
        return false;
    }
}

// Whether every encoding of T (its mapping's tuple, for a mapped T) has the
// same size: no optional and no byte string inside.
template <class T>
constexpr bool is_fixed_on_wire() {
    return is_fixed<plain_t<T>>();
}

// Whether every mapped part inside T has a fixed size: then T is sized
// without converting them, and each is converted once, where it is stored.
template <class T>
constexpr bool only_fixed_mapped() {
    if constexpr (is_scalar<T> || is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return only_fixed_mapped<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::all(
            [](auto e) { return only_fixed_mapped<tagged_t<decltype(e)>>(); });
    } else {
        return is_fixed_on_wire<T>();
    }
}

// Whether a T holds a byte string somewhere, mapped parts included.
template <class T>
constexpr bool has_bytes() {
    if constexpr (is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return has_bytes<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::any([](auto e) { return has_bytes<tagged_t<decltype(e)>>(); });
    } else if constexpr (is_scalar<T>) {
        return false;
    } else {
        return has_bytes<plain_t<T>>();
    }
}

// Whether T is a tuple of bools, integers and enumerations only.
template <class T>
constexpr bool is_scalar_tuple() {
    if constexpr (is_tuple<T>::value) {
        return element_types<T>::all([](auto e) { return is_scalar<tagged_t<decltype(e)>>; });
    } else {
        return false;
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

// fixed_size() of the tuple's elements I to End-1 together.
template <class Tuple, std::size_t I, std::size_t End>
constexpr std::size_t fixed_run_size() {
    if constexpr (I < End) {
        return fixed_size<std::tuple_element_t<I, Tuple>>() + fixed_run_size<Tuple, I + 1, End>();
    } else {
        return 0;
    }
}

// The wire is little-endian: on such a host an integer is copied as it is.
constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace detail
}  // namespace vexo
