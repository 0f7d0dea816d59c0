#pragma once

// The members of each message with their names, in declaration order, which
// is their wire order: the one list that the JSON and text forms and the
// tool's offsets are derived from. to_tuple/from_tuple stay written out:
// they are tuned, and their signatures fixed. A test holds the list, the
// struct and the tuple to the same members in the same order.

#include <type_traits>

#include <encwire/encwire.hpp>

namespace encwire::detail {

template <class T, class U>
inline constexpr bool is_message_v = std::is_same_v<std::remove_const_t<T>, U>;

// Calls f(name, member) for each member, `value` const or not.
template <class Params, class F, std::enable_if_t<is_message_v<Params, session_params_t>, int> = 0>
void for_each_member(Params& value, F&& f) {
    f("common", value.common);
    f("flag", value.flag);
    f("profile", value.profile);
    f("u16_value", value.u16_value);
    f("opt_flag_1", value.opt_flag_1);
    f("opt_u16_1", value.opt_u16_1);
    f("opt_flag_2", value.opt_flag_2);
    f("opt_u16_2", value.opt_u16_2);
    f("opt_u16_3", value.opt_u16_3);
    f("opt_u16_4", value.opt_u16_4);
    f("opt_u32_1", value.opt_u32_1);
    f("opt_u32_2", value.opt_u32_2);
    f("opt_u32_3", value.opt_u32_3);
    f("opt_u32_4", value.opt_u32_4);
    f("opt_u32_5", value.opt_u32_5);
    f("opt_u32_6", value.opt_u32_6);
}

template <class Headers, class F,
          std::enable_if_t<is_message_v<Headers, sample_headers_t>, int> = 0>
void for_each_member(Headers& value, F&& f) {
    f("header_1", value.header_1);
    f("header_2", value.header_2);
    f("header_3", value.header_3);
}

}  // namespace encwire::detail
