#pragma once

#include <cstdint>
#include <tuple>

#include <encbase/export.hpp>
#include <vexo/mapping.hpp>
#include <vexo/members.hpp>

namespace encbase {

// The settings that every encoding session has, whatever the codec.
struct ENCBASE_EXPORT common_session_params_t {
    std::uint32_t timescale = 90000;    // ticks per second of the timestamps
    std::uint32_t bitrate = 5'000'000;  // target, bits per second
    std::uint16_t width = 1920;         // pixels
    std::uint16_t height = 1080;        // pixels
    std::uint32_t frame_rate_num = 30;  // frames per second, as a fraction
    std::uint32_t frame_rate_den = 1;

    bool operator==(common_session_params_t const& other) const noexcept;
    bool operator!=(common_session_params_t const& other) const noexcept;
};

}  // namespace encbase

namespace vexo {

// The members in declaration order, which is their wire order: the mapping,
// equality, the JSON form and the tool's offsets are derived from it.
template <>
struct member_list_t<encbase::common_session_params_t> {
    using m = encbase::common_session_params_t;
    static constexpr char const* name = "common_session_params_t";
    static constexpr auto members = std::make_tuple(
        member("timescale", &m::timescale), member("bitrate", &m::bitrate),
        member("width", &m::width), member("height", &m::height),
        member("frame_rate_num", &m::frame_rate_num), member("frame_rate_den", &m::frame_rate_den));
};
static_assert(member_list_agrees<encbase::common_session_params_t>());

}  // namespace vexo

namespace encbase {

using common_session_params_tuple_t = vexo::member_types_t<common_session_params_t>;

}  // namespace encbase

namespace vexo {

// The members, in order.
template <>
struct ENCBASE_EXPORT tuple_mapping_t<encbase::common_session_params_t> {
    static encbase::common_session_params_tuple_t to_tuple(
        encbase::common_session_params_t value) noexcept;
    static encbase::common_session_params_t from_tuple(
        encbase::common_session_params_tuple_t t) noexcept;
};

}  // namespace vexo
