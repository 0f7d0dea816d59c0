#pragma once

// What the benchmark's sources share: the allocation report, the values
// measured, and their Protocol Buffers twins.

#include <encwire/encwire.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <common/percentile.hpp>
#include "session_params_values.hpp"
#include "support/alloc_control.hpp"

#ifdef ENCWIRE_BENCH_PROTOBUF
#include <vexo/bytes.hpp>
#include "proto/messages.pb.h"
#endif

namespace encwire_bench {

using vexo::bytes_t;

// Requests per second over `seconds` of wall time, and the percentiles of
// the round trips that each client thread measured.
inline void report_round_trips(benchmark::State& state,
                               std::vector<std::vector<double>> const& micros, double seconds) {
    std::vector<double> all;
    for (auto const& some : micros) {
        all.insert(all.end(), some.begin(), some.end());
    }
    state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = encwire_common::percentile(all, 50);
    state.counters["p99_us"] = encwire_common::percentile(all, 99);
}

// Reports "allocs", the allocations per iteration, when it goes out of scope.
class alloc_report_t {
  public:
    explicit alloc_report_t(benchmark::State& state) : state_(state) {}
    alloc_report_t(alloc_report_t const&) = delete;
    alloc_report_t& operator=(alloc_report_t const&) = delete;
    ~alloc_report_t() {
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(counter_.allocations()),
                                                       benchmark::Counter::kAvgIterations);
    }

  private:
    benchmark::State& state_;
    encwire_test::alloc_counter_t counter_;
};

// The payload of a request frame for full_params(): its message.
std::vector<std::uint8_t> full_request_message();

// The least a check of the profile can be: a switch on the integer, throwing
// for a number that is no profile.
encwire::profile_t switch_on_integer(int value);

// Three headers of state.range(0) bytes each.
encwire::sample_headers_t headers_of(benchmark::State const& state);

// Bytes per second over the three headers.
void set_header_bytes(benchmark::State& state);

// Header sizes measured: 300 B and 1 MiB, with 0 and 64 KiB where the curve
// matters.
void header_sizes(benchmark::internal::Benchmark* b);

// Values moved into the measured operation come in batches made while the
// timer is paused, so that pausing costs once per batch.
inline constexpr std::size_t batch = 16;

// A socket listening on 127.0.0.1 at a port the system chose, which goes to
// `port`, with TCP_NODELAY on what it accepts; -1 when the system refuses.
int listen_on_loopback(std::uint16_t& port);
// A socket connected to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_to_loopback(std::uint16_t port);

#ifdef ENCWIRE_BENCH_PROTOBUF
encwire_bench::SampleHeaders to_proto(encwire::sample_headers_t const& h);
#endif

}  // namespace encwire_bench
