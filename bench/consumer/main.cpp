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
#include "session_params_values.hpp"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using encwire::session_params_t;
using encwire_bench::full_params;

void encode(benchmark::State& state) {
    session_params_t const p = full_params();
    if (!encwire_bench::hand_written::same_as_codec(encwire_bench::hand_written::encode(p),
                                                    vexo::encode(p))) {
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
void encode_protobuf(benchmark::State& state) {
    auto const message = encwire_bench::to_proto(full_params());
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
