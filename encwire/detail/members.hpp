#pragma once

// The member lists, visited: the one place from which the JSON and text
// forms, the tool's offsets, the Python classes and the dissector take each
// message's members (the lists themselves stand beside the structs, in
// <encwire/encwire.hpp> and <encbase/common_session_params.hpp>, as
// vexo::member_list_t).

#include <type_traits>
#include <utility>

#include <encbase/common_session_params.hpp>
#include <encwire/encwire.hpp>
#include <vexo/members.hpp>

namespace encwire::detail {

using vexo::for_each_member;
using vexo::has_member_list_v;
using vexo::member_list_t;
using vexo::member_types_t;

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
