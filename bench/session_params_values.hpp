#pragma once

// The session every session_params_t benchmark encodes, and its Protocol
// Buffers twin, shared by encwire-bench and the client-built benchmark
// (bench/consumer/). Only the installed headers and the generated
// messages.pb.h: that one builds it too.

#include <encwire/encwire.hpp>

#include <cstdint>

#ifdef ENCWIRE_BENCH_PROTOBUF
#include "proto/messages.pb.h"
#endif

namespace encwire_bench {

// Some optionals set and some empty, as a service sees them. Made out of
// sight of the loop, as a client's value would be.
[[gnu::noinline]] inline encwire::session_params_t full_params() {
    encwire::session_params_t p;
    p.flag = true;
    p.profile = encwire::profile_t::SCREEN_CONTENT;
    p.opt_flag_1 = false;
    p.opt_u16_1 = 1;
    p.opt_u16_4 = 4;
    p.opt_u32_1 = 10;
    p.opt_u32_6 = 60;
    return p;
}

#ifdef ENCWIRE_BENCH_PROTOBUF
// The same session as Protocol Buffers' message, with the set optionals only.
inline SessionParams to_proto(encwire::session_params_t const& p) {
    SessionParams m;
    auto& c = *m.mutable_common();
    c.set_timescale(p.common.timescale);
    c.set_bitrate(p.common.bitrate);
    c.set_width(p.common.width);
    c.set_height(p.common.height);
    c.set_frame_rate_num(p.common.frame_rate_num);
    c.set_frame_rate_den(p.common.frame_rate_den);
    m.set_flag(p.flag);
    m.set_profile(static_cast<int>(p.profile));
    m.set_u16_value(p.u16_value);
    auto set = [](auto const& value, auto&& setter) {
        if (value) {
            setter(*value);
        }
    };
    set(p.opt_flag_1, [&](bool v) { m.set_opt_flag_1(v); });
    set(p.opt_u16_1, [&](std::uint32_t v) { m.set_opt_u16_1(v); });
    set(p.opt_flag_2, [&](bool v) { m.set_opt_flag_2(v); });
    set(p.opt_u16_2, [&](std::uint32_t v) { m.set_opt_u16_2(v); });
    set(p.opt_u16_3, [&](std::uint32_t v) { m.set_opt_u16_3(v); });
    set(p.opt_u16_4, [&](std::uint32_t v) { m.set_opt_u16_4(v); });
    set(p.opt_u32_1, [&](std::uint32_t v) { m.set_opt_u32_1(v); });
    set(p.opt_u32_2, [&](std::uint32_t v) { m.set_opt_u32_2(v); });
    set(p.opt_u32_3, [&](std::uint32_t v) { m.set_opt_u32_3(v); });
    set(p.opt_u32_4, [&](std::uint32_t v) { m.set_opt_u32_4(v); });
    set(p.opt_u32_5, [&](std::uint32_t v) { m.set_opt_u32_5(v); });
    set(p.opt_u32_6, [&](std::uint32_t v) { m.set_opt_u32_6(v); });
    return m;
}
#endif

}  // namespace encwire_bench
