#pragma once

// Calls kept in flight, as the asynchronous clients' benchmarks run them
// (async_bench.cpp's encwire client, grpc/grpc_bench.cpp's gRPC peer), so
// that both sides are driven and reported by the same code.

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include <common/percentile.hpp>

namespace encwire_bench {

struct run_t {
    double seconds = 0;
    std::vector<double> micros;  // the latencies kept
    std::size_t failed = 0;
};

// Runs `calls` calls, `slots` of them in flight at once, each slot sending
// its next call when its last one finishes: `start(n, slot, finish)` begins
// call n on the slot and has `finish(ok)` called once when it ends. The
// latencies of the calls `keep` says (all without it), in micros.
// Completions must come on one thread at a time (the clients' own thread):
// a slot's next call is started from its last one's completion.
template <class Start>
run_t pipelined(std::size_t calls, std::size_t slots, Start const& start,
                std::function<bool(std::size_t)> const& keep = {}) {
    using clock_type = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable finished;
    run_t run;
    run.micros.reserve(calls);
    std::size_t issued = 0;
    std::size_t done = 0;
    std::function<void(std::size_t)> next = [&](std::size_t slot) {
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            if (issued == calls) {
                return;
            }
            n = issued++;
        }
        auto const sent = clock_type::now();
        start(n, slot, [&, sent, n, slot](bool ok) {
            double const took =
                std::chrono::duration<double, std::micro>(clock_type::now() - sent).count();
            {
                std::lock_guard<std::mutex> const lock(mutex);
                if (!ok) {
                    ++run.failed;
                } else if (!keep || keep(n)) {
                    run.micros.push_back(took);
                }
                if (++done == calls) {
                    // Under the lock: once it is released the waiter
                    // returns, and this frame's locals are gone.
                    finished.notify_all();
                    return;
                }
            }
            next(slot);
        });
    };
    auto const begun = clock_type::now();
    for (std::size_t slot = 0; slot < slots; ++slot) {
        next(slot);
    }
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done == calls; });
    run.seconds = std::chrono::duration<double>(clock_type::now() - begun).count();
    return run;
}

inline void report(benchmark::State& state, run_t& run, std::size_t calls) {
    state.counters["requests_per_s"] = static_cast<double>(calls) / run.seconds;
    state.counters["p50_us"] = encwire_common::percentile(run.micros, 50);
    state.counters["p99_us"] = encwire_common::percentile(run.micros, 99);
    if (run.failed > 0) {
        state.SkipWithError("calls failed");
    }
}

// Bytes the heap holds, every thread's.
inline double heap_bytes() {
    struct mallinfo2 const info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

}  // namespace encwire_bench
