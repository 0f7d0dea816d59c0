// The asynchronous client: one connection pipelined at depth 1, 8 and 32
// beside the blocking client_t against the same `encwire serve` process;
// 100 connections with 100 calls in flight each, and the heap each call
// outstanding holds; and the head of line: one call in ten answered 20 ms
// later from a timer, the others at once, on one connection at depth 32,
// the fast calls' latency.

#include <encwire/async_client.hpp>
#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <vexo/socket_layer.hpp>

#include <common/percentile.hpp>
#include <common/reference_answer.hpp>
#include "bench_support.hpp"
#include "pipelined.hpp"
#include "support/running_server.hpp"
#include "support/service_process.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

encwire::session_params_t session(std::uint32_t n) {
    encwire::session_params_t params;
    params.common.bitrate = n;
    return params;
}

using encwire_bench::heap_bytes;
using encwire_bench::report;
using encwire_bench::run_t;

// Runs `calls` calls through `client`, `depth` in flight at once, each sent
// when one finishes; the latencies of those `keep` says, in micros.
run_t pipelined(encwire::async_client_t& client, std::size_t calls, std::size_t depth,
                std::function<bool(std::size_t)> const& keep = {}) {
    return encwire_bench::pipelined(
        calls, depth,
        [&client](std::size_t n, std::size_t, auto const& finish) {
            client.request(
                session(static_cast<std::uint32_t>(n)),
                [finish](encwire::call_outcome_t const& outcome) { finish(!outcome.error()); });
        },
        keep);
}

constexpr std::size_t one_connection_calls = 20000;

// One connection to `encwire serve`, `depth` calls in flight on it.
void one_connection(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    encwire_test::service_process_t service(tool, {"--threads", "2"});
    if (service.port() == 0) {
        state.SkipWithError("encwire serve did not start");
        return;
    }
    auto const depth = static_cast<std::size_t>(state.range(0));
    encwire::async_client_options_t options;
    options.max_in_flight_per_connection = depth;
    encwire::async_client_t client(service.address(), options);
    for (auto _ : state) {
        run_t run = pipelined(client, one_connection_calls, depth);
        report(state, run, one_connection_calls);
    }
}
BENCHMARK(one_connection)
    ->Name("async/one_connection")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime();

// The baseline: client_t, one request at a time on its connection.
void one_connection_blocking(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    encwire_test::service_process_t service(tool, {"--threads", "2"});
    if (service.port() == 0) {
        state.SkipWithError("encwire serve did not start");
        return;
    }
    encwire::client_t client(service.address(), std::chrono::seconds(10));
    for (auto _ : state) {
        run_t run;
        run.micros.reserve(one_connection_calls);
        auto const start = clock_type::now();
        for (std::size_t i = 0; i < one_connection_calls; ++i) {
            auto const sent = clock_type::now();
            benchmark::DoNotOptimize(client.request(session(static_cast<std::uint32_t>(i))));
            run.micros.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - sent).count());
        }
        run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        report(state, run, one_connection_calls);
    }
}
BENCHMARK(one_connection_blocking)
    ->Name("async/one_connection/baseline_blocking_client")
    ->Iterations(1)
    ->UseRealTime();

// 100 connections to `encwire serve`, 100 calls in flight on each, from one
// process: requests per second; then the same calls held by a listener
// that never reads, to weigh what each outstanding call holds.
void many_connections(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    encwire_test::service_process_t service(tool, {"--threads", "2"});
    if (service.port() == 0) {
        state.SkipWithError("encwire serve did not start");
        return;
    }
    auto const connections = static_cast<std::size_t>(state.range(0));
    auto const depth = static_cast<std::size_t>(state.range(1));
    encwire::async_client_options_t options;
    options.connections = connections;
    options.max_in_flight_per_connection = depth;
    options.max_outstanding = connections * depth;
    std::size_t const calls = connections * depth * 20;
    {
        encwire::async_client_t client(service.address(), options);
        for (auto _ : state) {
            run_t run = pipelined(client, calls, connections * depth);
            report(state, run, calls);
        }
    }
    // Held: the listener takes the connections and reads nothing, so that
    // every call stays outstanding (their frames fit the kernel's buffers).
    // Its backlog takes every connection at once: with a short one, a busy
    // machine drops connects and the kernel retries them seconds later.
    vexo::socket_layer_t sockets;
    vexo::listener_t sink =
        sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0), static_cast<int>(connections));
    std::vector<vexo::connection_t> taken;
    taken.reserve(connections);
    std::string accept_error;
    std::thread accepting([&] {
        try {
            sink.set_accept_timeout(std::chrono::seconds(30));
            for (std::size_t i = 0; i < connections; ++i) {
                taken.push_back(sink.accept());
            }
        } catch (std::exception const& error) {
            accept_error = error.what();
        }
    });
    options.timeout = std::chrono::milliseconds(0);
    encwire::async_client_t held({sink.local_endpoint()}, options);
    accepting.join();
    if (!accept_error.empty()) {
        state.SkipWithError(accept_error.c_str());
        return;
    }
    double const before = heap_bytes();
    std::atomic<std::size_t> ended{0};
    for (std::size_t i = 0; i < connections * depth; ++i) {
        held.request(session(static_cast<std::uint32_t>(i)),
                     [&ended](encwire::call_outcome_t const&) { ++ended; });
    }
    // Every call's frame written: the bytes the listener's side has queued.
    std::vector<std::uint8_t> one_call;
    encwire::append_call_request(one_call, 0, 0, session(0));
    std::size_t const all_written = connections * depth * one_call.size();
    auto const queued = [&taken] {
        std::size_t total = 0;
        for (auto const& connection : taken) {
            int bytes = 0;
            if (::ioctl(connection.descriptor(), FIONREAD, &bytes) == 0) {
                total += static_cast<std::size_t>(bytes);
            }
        }
        return total;
    };
    auto const give_up = clock_type::now() + std::chrono::seconds(30);
    while (queued() < all_written && clock_type::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (queued() < all_written) {
        state.SkipWithError("the calls' frames were not all written");
        held.close();
        return;
    }
    double const after = heap_bytes();
    state.counters["heap_bytes_per_outstanding_call"] =
        (after - before) / static_cast<double>(connections * depth);
    held.close();
}
BENCHMARK(many_connections)
    ->Name("async/many_connections")
    ->ArgNames({"connections", "in_flight"})
    ->Args({100, 100})
    ->Iterations(1)
    ->UseRealTime();

// Answers given later by one thread of timers, never by a handler that
// sleeps: the handler hands the responder over and returns.
class timers_t {
  public:
    timers_t()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stopping_) {
                  if (due_.empty()) {
                      changed_.wait(lock);
                      continue;
                  }
                  auto const first = due_.begin();
                  if (first->first > clock_type::now()) {
                      changed_.wait_until(lock, first->first);
                      continue;
                  }
                  auto answer = std::move(first->second);
                  due_.erase(first);
                  lock.unlock();
                  answer();
                  lock.lock();
              }
          }) {}
    timers_t(timers_t const&) = delete;
    timers_t& operator=(timers_t const&) = delete;
    ~timers_t() {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void at(clock_type::time_point when, std::function<void()> answer) {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            due_.emplace(when, std::move(answer));
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<clock_type::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    std::thread thread_;
};

// One connection at depth 32; every tenth call answered 20 ms later from a
// timer, the others at once: the fast calls' latency.
void head_of_line(benchmark::State& state) {
    timers_t timers;
    encwire::server_options_t server_options;
    server_options.handler_threads = 0;
    encwire_test::log_lines_t log;
    encwire_test::running_server_t server(
        server_options,
        [&timers](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            if (params.common.bitrate % 10 == 0) {
                timers.at(clock_type::now() + std::chrono::milliseconds(20), [responder, params] {
                    responder.answer(encwire_common::headers_for(params));
                });
                return;
            }
            responder.answer(encwire_common::headers_for(params));
        },
        log);
    encwire::async_client_options_t options;
    options.max_in_flight_per_connection = 32;
    encwire::async_client_t client({server.endpoint()}, options);
    std::size_t const calls = 5000;
    for (auto _ : state) {
        run_t run = pipelined(client, calls, 32, [](std::size_t n) { return n % 10 != 0; });
        report(state, run, calls);
    }
}
BENCHMARK(head_of_line)
    ->Name("async/head_of_line/slow_one_in_ten_20ms")
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
