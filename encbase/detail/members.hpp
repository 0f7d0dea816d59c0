#pragma once

// The members of common_session_params_t with their names, in declaration
// order, which is their wire order: the one list that the JSON form and the
// tool's offsets are derived from. (to_tuple stays written out: it is tuned.)

#include <type_traits>

#include <encbase/common_session_params.hpp>

namespace encbase::detail {

// Calls f(name, member) for each member, `value` const or not.
template <
    class Common, class F,
    class = std::enable_if_t<std::is_same_v<std::remove_const_t<Common>, common_session_params_t>>>
void for_each_member(Common& value, F&& f) {
    f("timescale", value.timescale);
    f("bitrate", value.bitrate);
    f("width", value.width);
    f("height", value.height);
    f("frame_rate_num", value.frame_rate_num);
    f("frame_rate_den", value.frame_rate_den);
}

}  // namespace encbase::detail
