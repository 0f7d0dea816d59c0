#pragma once

// common_session_params_t as JSON, through nlohmann's ADL hooks, for json
// and ordered_json (which keeps the members in this order):
//   {"timescale": 90000, "bitrate": 5000000, "width": 1920, "height": 1080,
//    "frame_rate_num": 30, "frame_rate_den": 1}
// Input is strict: an unknown member, a wrong type or a number out of its
// member's range raises vexo::parse_error_t naming the member; a missing
// member takes its default. Header-only: the includer brings nlohmann.

#include <cstdint>
#include <string>

#include <encbase/common_session_params.hpp>
#include <nlohmann/json.hpp>
#include <vexo/json.hpp>

namespace encbase {

template <class Json>
void to_json(Json& out, common_session_params_t const& value) {
    out = Json{
        {"timescale", value.timescale},
        {"bitrate", value.bitrate},
        {"width", value.width},
        {"height", value.height},
        {"frame_rate_num", value.frame_rate_num},
        {"frame_rate_den", value.frame_rate_den},
    };
}

// Reads `in` at `path` ("" at the top, "common" inside a session).
template <class Json>
void read_json(Json const& in, common_session_params_t& value, std::string const& path) {
    namespace json = vexo::json;
    json::expect_object(
        in, path.empty() ? "common_session_params_t" : path,
        {"timescale", "bitrate", "width", "height", "frame_rate_num", "frame_rate_den"});
    value = common_session_params_t();
    auto const u16 = json::integer<std::uint16_t, Json>;
    auto const u32 = json::integer<std::uint32_t, Json>;
    json::read_member(in, path, "timescale", value.timescale, u32);
    json::read_member(in, path, "bitrate", value.bitrate, u32);
    json::read_member(in, path, "width", value.width, u16);
    json::read_member(in, path, "height", value.height, u16);
    json::read_member(in, path, "frame_rate_num", value.frame_rate_num, u32);
    json::read_member(in, path, "frame_rate_den", value.frame_rate_den, u32);
}

template <class Json>
void from_json(Json const& in, common_session_params_t& value) {
    read_json(in, value, "");
}

}  // namespace encbase
