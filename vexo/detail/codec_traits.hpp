#pragma once

// What the codec knows about a type at compile time: whether it takes it,
// its plain form (mapped parts replaced by their tuples), the bytes its
// fixed part takes, and which mapped parts are read in place through their
// member lists. Included through <vexo/codec.hpp>.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/mapping.hpp>
#include <vexo/members.hpp>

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

// The most bytes any value of T takes, for a T without byte strings.
template <class T>
constexpr std::size_t max_size() {
    if constexpr (is_optional<T>::value) {
        return 1 + max_size<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::sum([](auto e) { return max_size<tagged_t<decltype(e)>>(); });
    } else if constexpr (is_scalar<T>) {
        return fixed_size<T>();
    } else {
        static_assert(!is_bytes<T>, "a byte string has no bound");
        return max_size<mapped_tuple_t<T>>();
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

// Whether the writer reads T's members in place, through its member list,
// instead of converting T with to_tuple: the list's types are the tuple's.
template <class T>
constexpr bool is_listed() {
    if constexpr (has_member_list_v<T> && has_tuple_mapping_v<T>) {
        static_assert(std::is_same_v<member_types_t<T>, mapped_tuple_t<T>>,
                      "vexo: a type's member list and its tuple_mapping_t's tuple disagree");
        return true;
    } else {
        return false;
    }
}

// Whether T is written as it is: every mapped part inside it is read in
// place, or has a fixed size and is converted once, where it is stored.
// Otherwise its plain form is made first, so that sizing and storing do
// not each convert it.
template <class T>
constexpr bool writes_as_is() {
    if constexpr (is_scalar<T> || is_bytes<T>) {
        return true;
    } else if constexpr (is_optional<T>::value) {
        return writes_as_is<typename T::value_type>();
    } else if constexpr (is_tuple<T>::value) {
        return element_types<T>::all([](auto e) { return writes_as_is<tagged_t<decltype(e)>>(); });
    } else if constexpr (is_listed<T>()) {
        return writes_as_is<mapped_tuple_t<T>>();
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

// The elements a tuple or a mapped value is written as, as a tuple type.
template <class T>
struct element_tuple {
    using type = mapped_tuple_t<T>;
};
template <class... Ts>
struct element_tuple<std::tuple<Ts...>> {
    using type = std::tuple<Ts...>;
};
template <class T>
using element_tuple_t = typename element_tuple<T>::type;

// Element I of a tuple, or member I of a listed value, in place.
template <std::size_t I, class T>
[[gnu::always_inline]] inline decltype(auto) element(T const& value) noexcept {
    if constexpr (is_tuple<T>::value) {
        return std::get<I>(value);
    } else {
        return member_at<I>(value);
    }
}

template <class F, class T, std::size_t... I>
[[gnu::always_inline]] inline decltype(auto) apply_elements(F&& f, T const& value,
                                                            std::index_sequence<I...>) {
    return std::forward<F>(f)(element<I>(value)...);
}

// f(elements...) of a tuple or a listed value, as std::apply.
template <class F, class T>
[[gnu::always_inline]] inline decltype(auto) apply_elements(F&& f, T const& value) {
    return apply_elements(std::forward<F>(f), value,
                          std::make_index_sequence<std::tuple_size_v<element_tuple_t<T>>>());
}

// The wire is little-endian: on such a host an integer is copied as it is.
constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace detail
}  // namespace vexo
