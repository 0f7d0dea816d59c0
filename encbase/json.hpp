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
#include <string_view>
#include <type_traits>
#include <vector>

#include <encbase/common_session_params.hpp>
#include <encbase/detail/members.hpp>
#include <nlohmann/json.hpp>
#include <vexo/json.hpp>

namespace encbase {

template <class Json>
void to_json(Json& out, common_session_params_t const& value) {
    out = Json::object();
    detail::for_each_member(value, [&out](char const* name, auto member) { out[name] = member; });
}

// Reads `in` at `path` ("" at the top, "common" inside a session).
template <class Json>
void read_json(Json const& in, common_session_params_t& value, std::string const& path) {
    std::vector<std::string_view> names;
    detail::for_each_member(value, [&names](char const* name, auto) { names.emplace_back(name); });
    vexo::json::expect_object(in, path.empty() ? "common_session_params_t" : path, names);
    value = common_session_params_t();
    detail::for_each_member(value, [&in, &path](char const* name, auto& member) {
        using member_t = std::remove_reference_t<decltype(member)>;
        vexo::json::read_member(in, path, name, member, vexo::json::integer<member_t, Json>);
    });
}

template <class Json>
void from_json(Json const& in, common_session_params_t& value) {
    read_json(in, value, "");
}

}  // namespace encbase
