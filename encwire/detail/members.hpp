#pragma once

// The members of each message with their names, in declaration order, which
// is their wire order: the one list that the JSON and text forms, the tool's
// offsets, the Python classes and the dissector are derived from.
// to_tuple/from_tuple stay written out: they are tuned, and their signatures
// fixed; a static_assert beside each holds its tuple to the list's types.

#include <tuple>
#include <type_traits>
#include <utility>

#include <encbase/detail/members.hpp>
#include <encwire/encwire.hpp>

namespace encwire::detail {

// One entry of a member list: the member's name and where it is.
template <class Message, class Member>
struct member_entry_t {
    char const* name;
    Member Message::*pointer;
};

template <class Message, class Member>
constexpr member_entry_t<Message, Member> member(char const* name, Member Message::*pointer) {
    return {name, pointer};
}

// name: the type's name, as messages about a whole value give it; members: a
// tuple of member_entry_t, in declaration order.
template <class Message>
struct member_list_t;

template <>
struct member_list_t<session_params_t> {
    using m = session_params_t;
    static constexpr char const* name = "session_params_t";
    static constexpr auto members =
        std::make_tuple(member("common", &m::common), member("flag", &m::flag),
                        member("profile", &m::profile), member("u16_value", &m::u16_value),
                        member("opt_flag_1", &m::opt_flag_1), member("opt_u16_1", &m::opt_u16_1),
                        member("opt_flag_2", &m::opt_flag_2), member("opt_u16_2", &m::opt_u16_2),
                        member("opt_u16_3", &m::opt_u16_3), member("opt_u16_4", &m::opt_u16_4),
                        member("opt_u32_1", &m::opt_u32_1), member("opt_u32_2", &m::opt_u32_2),
                        member("opt_u32_3", &m::opt_u32_3), member("opt_u32_4", &m::opt_u32_4),
                        member("opt_u32_5", &m::opt_u32_5), member("opt_u32_6", &m::opt_u32_6));
};

template <>
struct member_list_t<sample_headers_t> {
    using m = sample_headers_t;
    static constexpr char const* name = "sample_headers_t";
    static constexpr auto members =
        std::make_tuple(member("header_1", &m::header_1), member("header_2", &m::header_2),
                        member("header_3", &m::header_3));
};

template <class T, class = void>
inline constexpr bool has_member_list_v = false;
template <class T>
inline constexpr bool has_member_list_v<T, std::void_t<decltype(member_list_t<T>::members)>> = true;

// Calls f(name, member) for each member, `value` const or not.
template <class Message, class F,
          std::enable_if_t<has_member_list_v<std::remove_const_t<Message>>, int> = 0>
void for_each_member(Message& value, F&& f) {
    std::apply([&](auto const&... entry) { (f(entry.name, value.*(entry.pointer)), ...); },
               member_list_t<std::remove_const_t<Message>>::members);
}

// The list's member types, in order, as a std::tuple: what the message's
// tuple alias must be.
template <class Message, class... Member>
std::tuple<Member...> member_types_of(std::tuple<member_entry_t<Message, Member>...> const&);

template <class Message>
using member_types_t = decltype(member_types_of(member_list_t<Message>::members));

// Nested parts keep their list in their own library.
using encbase::detail::for_each_member;

// Any type with a member list: encwire's messages, encbase's parts, and a
// type whose for_each_member ADL finds.
struct any_member_t {
    template <class Member>
    void operator()(char const*, Member&) const {}
};

template <class T, class = void>
inline constexpr bool has_members_v = false;
template <class T>
inline constexpr bool
    has_members_v<T, std::void_t<decltype(for_each_member(std::declval<T&>(), any_member_t()))>> =
        true;

// for_each_member, whichever library or namespace holds T's list.
template <class T, class F>
void visit_members(T& value, F&& f) {
    for_each_member(value, std::forward<F>(f));
}

}  // namespace encwire::detail
