#pragma once

// for_each_member of common_session_params_t, from the member list beside
// the struct (<encbase/common_session_params.hpp>): the JSON form and the
// tool's offsets visit it.

#include <type_traits>
#include <utility>

#include <encbase/common_session_params.hpp>
#include <vexo/members.hpp>

namespace encbase::detail {

// Calls f(name, member) for each member, `value` const or not.
template <
    class Common, class F,
    class = std::enable_if_t<std::is_same_v<std::remove_const_t<Common>, common_session_params_t>>>
void for_each_member(Common& value, F&& f) {
    vexo::for_each_member(value, std::forward<F>(f));
}

}  // namespace encbase::detail
