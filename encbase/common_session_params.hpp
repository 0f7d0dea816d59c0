#pragma once

#include <cstdint>
#include <tuple>

#include <encbase/export.hpp>
#include <vexo/mapping.hpp>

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

using common_session_params_tuple_t = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t,
                                                 std::uint16_t, std::uint32_t, std::uint32_t>;

}  // namespace encbase

namespace vexo {

// timescale, bitrate, width, height, frame_rate_num, frame_rate_den
template <>
struct ENCBASE_EXPORT tuple_mapping_t<encbase::common_session_params_t> {
    static encbase::common_session_params_tuple_t to_tuple(
        encbase::common_session_params_t value) noexcept;
    static encbase::common_session_params_t from_tuple(
        encbase::common_session_params_tuple_t t) noexcept;
};

}  // namespace vexo
