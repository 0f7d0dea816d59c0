#pragma once

// A struct's member list: each member's name, where it is, and the version
// of its message that added it, in declaration order, which is the wire
// order. Written once beside the struct, it is what a mapping is derived
// from (the tuple type, to_tuple, from_tuple, equality, the "since" versions
// of message_traits_t), and what the codec's writer reads in place: a const
// value is written member by member, never copied into its tuple first.
//
//   template <>
//   struct member_list_t<my_t> {
//       static constexpr char const* name = "my_t";
//       static constexpr auto members = std::make_tuple(
//           member("id", &my_t::id), member("note", &my_t::note, 2));
//   };
//
// A type with both a list and a tuple_mapping_t must map to exactly its
// members, in order: the writer takes the list's word for the elements.
// Specialize it in the struct's own header, so that every program that sees
// the struct sees its list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vexo {

// One entry of a member list.
template <class Struct, class Member>
struct member_entry_t {
    char const* name;
    Member Struct::*pointer;
    // The version of the struct's message that added the member; 1 for the
    // first members, and for parts that are no message of their own.
    std::uint16_t since;
};

template <class Struct, class Member>
constexpr member_entry_t<Struct, Member> member(char const* name, Member Struct::*pointer,
                                                std::uint16_t since = 1) {
    return {name, pointer, since};
}

// Specialized beside each listed struct: `name`, the type's name as
// messages about a whole value give it, and `members`, a tuple of
// member_entry_t in declaration order.
template <class T>
struct member_list_t;

template <class T, class = void>
inline constexpr bool has_member_list_v = false;
template <class T>
inline constexpr bool has_member_list_v<T, std::void_t<decltype(member_list_t<T>::members)>> = true;

template <class T>
inline constexpr std::size_t member_count_v =
    std::tuple_size_v<std::decay_t<decltype(member_list_t<T>::members)>>;

namespace detail {

template <class Struct, class... Member>
std::tuple<Member...> member_types_of(std::tuple<member_entry_t<Struct, Member>...> const&);

}  // namespace detail

// The list's member types in order: the struct's tuple type.
template <class T>
using member_types_t = decltype(detail::member_types_of(member_list_t<T>::members));

// Member I of `value`, const or not.
template <std::size_t I, class T>
[[gnu::always_inline]] constexpr decltype(auto) member_at(T& value) noexcept {
    return value.*(std::get<I>(member_list_t<std::remove_const_t<T>>::members).pointer);
}

// Calls f(name, member) for each member in order, `value` const or not.
template <class T, class F, std::enable_if_t<has_member_list_v<std::remove_const_t<T>>, int> = 0>
void for_each_member(T& value, F&& f) {
    std::apply([&](auto const&... entry) { (f(entry.name, value.*(entry.pointer)), ...); },
               member_list_t<std::remove_const_t<T>>::members);
}

// Each member's "since" version, in order: message_traits_t's table.
template <class T>
constexpr std::array<std::uint16_t, member_count_v<T>> since_of() {
    return std::apply(
        [](auto const&... entry) {
            return std::array<std::uint16_t, sizeof...(entry)>{entry.since...};
        },
        member_list_t<T>::members);
}

// The version that added the last member: the version a message is at.
template <class T>
constexpr std::uint16_t latest_since() {
    return std::get<member_count_v<T> - 1>(member_list_t<T>::members).since;
}

// The mapping's bodies, derived from the list.

// The members of `value`, moved out of it into its tuple in order: the body
// of a to_tuple that takes its value by value.
template <class T>
member_types_t<T> members_to_tuple(T& value) {
    return std::apply(
        [&value](auto const&... entry) {
            return member_types_t<T>(std::move(value.*(entry.pointer))...);
        },
        member_list_t<T>::members);
}

namespace detail {

// A member taken from the tuple that a reader has just filled field by
// field, copied or moved as the tuple is passed. An optional is taken part
// by part, at the widths it was stored: copied whole, its parts are loaded
// back as one, which stalls store forwarding.
template <class M, class E>
void take_member(M& member, E&& element) {
    member = std::forward<E>(element);
}

template <class V, class E>
void take_member(std::optional<V>& member, E&& element) {
    if (element.has_value()) {
        member.emplace(*std::forward<E>(element));
    } else {
        member.reset();
    }
}

template <class T, class Tuple, std::size_t... I>
void take_members(T& value, Tuple&& t, std::index_sequence<I...>) {
    (take_member(member_at<I>(value), std::get<I>(std::forward<Tuple>(t))), ...);
}

}  // namespace detail

// The value whose members are the tuple's elements, in order, over a
// default-constructed one: every member comes from the tuple, copied from a
// const tuple, moved from an rvalue.
template <class T, class Tuple>
T members_from_tuple(Tuple&& t) {
    static_assert(std::is_same_v<std::decay_t<Tuple>, member_types_t<T>>);
    T value;
    detail::take_members(value, std::forward<Tuple>(t),
                         std::make_index_sequence<member_count_v<T>>());
    return value;
}

namespace detail {

template <class T, std::size_t... I>
bool members_equal(T const& a, T const& b, std::index_sequence<I...>) {
    return (... && (member_at<I>(a) == member_at<I>(b)));
}

}  // namespace detail

// Member by member in order, stopping at the first difference.
template <class T>
bool members_equal(T const& a, T const& b) {
    return detail::members_equal(a, b, std::make_index_sequence<member_count_v<T>>());
}

// What can be checked of a list against its struct at compile time. A check
// that fails names the member in the instantiation that the compiler shows
// with it (member_check_t<&my_t::note, ...>). Declaration order is held by
// the tests, by offsets, which a constant expression cannot compute.
namespace detail {

template <auto Pointer, bool NameIsUnique, bool PointerIsUnique, bool SinceFollows>
struct member_check_t {
    static_assert(NameIsUnique, "vexo: this member's name is empty or given twice in its list");
    static_assert(PointerIsUnique, "vexo: this member is listed twice");
    static_assert(SinceFollows,
                  "vexo: this member's since-version is below the one before it, or "
                  "the list's first is not 1: members are only ever added at the end");
    static constexpr bool value = true;
};

// Whether the struct ends where the list's types, laid out in order, end:
// it holds no member after the last one listed, or none left out between.
template <auto Last, bool EndsThere>
struct last_member_check_t {
    static_assert(EndsThere,
                  "vexo: the struct holds more than its member list: a member after this one, "
                  "or one between, is missing from the list");
    static constexpr bool value = true;
};

constexpr bool same_text(char const* a, char const* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

template <class A, class B>
constexpr bool same_pointer(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

template <class T, std::size_t I, std::size_t... J>
constexpr bool name_is_unique(std::index_sequence<J...>) {
    constexpr auto& list = member_list_t<T>::members;
    char const* const name = std::get<I>(list).name;
    return name != nullptr && *name != '\0' &&
           (... && (J == I || !same_text(std::get<J>(list).name, name)));
}

template <class T, std::size_t I, std::size_t... J>
constexpr bool pointer_is_unique(std::index_sequence<J...>) {
    constexpr auto& list = member_list_t<T>::members;
    return (... && (J == I || !same_pointer(std::get<J>(list).pointer, std::get<I>(list).pointer)));
}

template <class T, std::size_t I>
constexpr bool since_follows() {
    auto const& list = member_list_t<T>::members;
    if constexpr (I == 0) {
        return std::get<0>(list).since == 1;
    } else {
        return std::get<I>(list).since >= std::get<I - 1>(list).since;
    }
}

// Where the list's members end, laid out one after another at their
// alignments, as a struct of them in that order is.
constexpr std::size_t aligned(std::size_t offset, std::size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

template <class Tuple, std::size_t... I>
constexpr std::size_t laid_out_end(std::index_sequence<I...>) {
    std::size_t end = 0;
    ((end = aligned(end, alignof(std::tuple_element_t<I, Tuple>)) +
            sizeof(std::tuple_element_t<I, Tuple>)),
     ...);
    return end;
}

template <class T, std::size_t... I>
constexpr bool list_agrees(std::index_sequence<I...>) {
    constexpr auto& list = member_list_t<T>::members;
    constexpr std::size_t last = sizeof...(I) - 1;
    constexpr std::size_t end = laid_out_end<member_types_t<T>>(std::index_sequence<I...>());
    constexpr bool ends_there = aligned(end, alignof(T)) == sizeof(T);
    using all = std::index_sequence<I...>;
    return (... && member_check_t<std::get<I>(list).pointer, name_is_unique<T, I>(all()),
                                  pointer_is_unique<T, I>(all()), since_follows<T, I>()>::value) &&
           last_member_check_t<std::get<last>(list).pointer, ends_there>::value;
}

}  // namespace detail

// True, or a compile error naming the member: static_assert it beside the
// list.
template <class T>
constexpr bool member_list_agrees() {
    static_assert(std::is_standard_layout_v<T>,
                  "vexo: a listed struct is standard-layout: its members in declaration order, "
                  "all of the same access");
    return detail::list_agrees<T>(std::make_index_sequence<member_count_v<T>>());
}

}  // namespace vexo
