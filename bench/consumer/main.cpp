// vexo::encode of a const session_params_t as a client's own build gets it:
// through the installed headers and libraries, with the client's flags.
// Beside it the hand-written writer of the same bytes, its yardstick, and
// Protocol Buffers. bench/consumer/run.sh builds, runs and judges it.

#include <encwire/encwire.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>

#include "session_params_hand_written.hpp"

#ifdef ENCWIRE_BENCH_PROTOBUF
#include "proto/messages.pb.h"
#endif

namespace {

using bytes_t = std::vector<std::uint8_t>;
using encwire::session_params_t;

// A session with some optionals set and some empty, as a service sees them:
// encwire-bench's value (bench/main.cpp). Made out of sight of the loop, as
// a client's value would be.
[[gnu::noinline]] session_params_t full_params() {
    session_params_t p;
    p.flag = true;
    p.profile = encwire::profile_t::SCREEN_CONTENT;
    p.opt_flag_1 = false;
    p.opt_u16_1 = 1;
    p.opt_u16_4 = 4;
    p.opt_u32_1 = 10;
    p.opt_u32_6 = 60;
    return p;
}

void encode(benchmark::State& state) {
    session_params_t const p = full_params();
    if (vexo::encode(p) != encwire_bench::hand_written::encode(p)) {
        state.SkipWithError("vexo::encode's bytes differ from the hand-written writer's");
    }
    for (auto _ : state) {
        bytes_t out = vexo::encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode)->Name("session_params/encode");

void encode_hand_written(benchmark::State& state) {
    session_params_t const p = full_params();
    for (auto _ : state) {
        bytes_t out = encwire_bench::hand_written::encode(p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode_hand_written)->Name("session_params/encode/hand_written");

#ifdef ENCWIRE_BENCH_PROTOBUF
encwire_bench::SessionParams to_proto(session_params_t const& p) {
    encwire_bench::SessionParams m;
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
    // The set optionals only, as encwire-bench's twin has them.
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

void encode_protobuf(benchmark::State& state) {
    auto const message = to_proto(full_params());
    for (auto _ : state) {
        std::string out;
        message.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(encode_protobuf)->Name("session_params/encode/protobuf");
#endif

}  // namespace

BENCHMARK_MAIN();
