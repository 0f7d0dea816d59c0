// profile_t: the wire conversion, accepting and rejecting, and to_string.

#include <encwire/encwire.hpp>

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <vexo/parse_error.hpp>

#include "bench_support.hpp"

namespace {

using encwire::profile_t;
using encwire_bench::alloc_report_t;

void from_underlying_accept(benchmark::State& state) {
    alloc_report_t report(state);
    std::size_t i = 0;
    for (auto _ : state) {
        // The divisor is the list's own size, so the loop visits each profile in turn and still
        // does when the list grows.
        int value = static_cast<int>(encwire::all_profiles[i++ % encwire::all_profiles.size()]);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(vexo::enum_mapping_t<profile_t>::from_underlying(value));
    }
}
BENCHMARK(from_underlying_accept)->Name("profile/from_underlying/accept");

void from_underlying_accept_switch(benchmark::State& state) {
    alloc_report_t report(state);
    std::size_t i = 0;
    for (auto _ : state) {
        int value = static_cast<int>(encwire::all_profiles[i++ % encwire::all_profiles.size()]);
        benchmark::DoNotOptimize(value);
        // switch_on_integer names its numbers by hand, so a profile added to all_profiles has to
        // be added there too; otherwise this call throws and nothing here catches it.
        benchmark::DoNotOptimize(encwire_bench::switch_on_integer(value));
    }
}
BENCHMARK(from_underlying_accept_switch)->Name("profile/from_underlying/accept/switch");

// 7 is a number that switch_on_integer refuses. The throw, the unwinding and the catch are all
// timed; a conversion that accepted 7 would skip the catch and turn this into a second accept
// case.
void from_underlying_reject(benchmark::State& state) {
    alloc_report_t report(state);
    for (auto _ : state) {
        int value = 7;
        benchmark::DoNotOptimize(value);
        try {
            vexo::enum_mapping_t<profile_t>::from_underlying(value);
        } catch (vexo::parse_error_t const& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}
BENCHMARK(from_underlying_reject)->Name("profile/from_underlying/reject");

// Out of line, so that the error crosses a real function boundary on its way to the catch.
// Building the text is part of the cost.
[[noreturn, gnu::noinline]] void plain_throw(int value) {
    throw std::runtime_error("bad encwire::profile_t value " + std::to_string(value));
}

void from_underlying_reject_plain_throw(benchmark::State& state) {
    alloc_report_t report(state);
    for (auto _ : state) {
        int value = 7;
        benchmark::DoNotOptimize(value);
        try {
            plain_throw(value);
        } catch (std::runtime_error const& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}
BENCHMARK(from_underlying_reject_plain_throw)->Name("profile/from_underlying/reject/plain_throw");

void to_string_of(benchmark::State& state, profile_t profile) {
    alloc_report_t report(state);
    for (auto _ : state) {
        // Hides profile from the optimizer in each iteration, so that the text cannot be worked
        // out once for the whole loop.
        benchmark::DoNotOptimize(profile);
        std::string text = encwire::to_string(profile);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK_CAPTURE(to_string_of, MAIN, profile_t::MAIN)->Name("profile/to_string/MAIN");
BENCHMARK_CAPTURE(to_string_of, FORMAT_RANGE_EXTENSIONS, profile_t::FORMAT_RANGE_EXTENSIONS)
    ->Name("profile/to_string/FORMAT_RANGE_EXTENSIONS");
// A negative number is outside what switch_on_integer accepts, so this times the text for a value
// that is no profile.
BENCHMARK_CAPTURE(to_string_of, unknown, static_cast<profile_t>(-123456))
    ->Name("profile/to_string/unknown");

}  // namespace
