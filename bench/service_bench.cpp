// The service under load: requests per second with 1, 8 and 64 clients,
// each sending its next request when the reply is in, beside a raw server
// that answers every frame with a canned frame of the same size; the memory
// of an `encwire serve` process holding 1,000 idle connections; what 8
// peers flooding it with frames, never reading, cost it and a quiet client;
// the memory of a service whose handlers are all stuck under pipelining
// clients; and how fast health and another client are answered while one
// client holds every place in flight.

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/socket_layer.hpp>

#include <encwire/server.hpp>

#include <common/percentile.hpp>
#include <common/reference_answer.hpp>
#include "bench_support.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/service_process.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using encwire_test::running_server_t;
using vexo::bytes_t;

constexpr std::size_t requests_per_client = 2000;

vexo::endpoint_t loopback(std::uint16_t port) {
    return vexo::endpoint_t::ipv4({127, 0, 0, 1}, port);
}

double seconds_of(timeval const& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Processor time of the whole process so far, every thread's, user and
// system.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The calling thread's processor time so far.
double thread_cpu_seconds() {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// `clients` connections to `server`, each doing its requests one after the
// other; reports requests per second and the latency percentiles, and the
// processor time per request: the whole process's (clients and server, as
// the wall time shares the cores between them) and the server's alone (the
// process's less the client threads' own).
void drive(benchmark::State& state, vexo::endpoint_t const& server, std::size_t clients,
           std::size_t requests = requests_per_client) {
    bytes_t const request = encwire_bench::full_request_message();
    for (auto _ : state) {
        std::vector<std::vector<double>> micros(clients);
        std::vector<double> client_cpu(clients);
        std::vector<std::thread> threads;
        double const cpu_before = process_cpu_seconds();
        auto const start = clock_type::now();
        for (std::size_t c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                double const cpu_start = thread_cpu_seconds();
                vexo::socket_layer_t sockets;
                vexo::connection_t connection = sockets.connect(server);
                micros[c].reserve(requests);
                for (std::size_t i = 0; i < requests; ++i) {
                    auto const sent = clock_type::now();
                    connection.send_frame(request);
                    auto const reply = connection.receive_frame(encwire::reply_limit);
                    micros[c].push_back(
                        std::chrono::duration<double, std::micro>(clock_type::now() - sent)
                            .count());
                    benchmark::DoNotOptimize(reply);
                }
                client_cpu[c] = thread_cpu_seconds() - cpu_start;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double const seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        double const cpu = process_cpu_seconds() - cpu_before;
        double clients_cpu = 0;
        for (double const some : client_cpu) {
            clients_cpu += some;
        }
        encwire_bench::report_round_trips(state, micros, seconds);
        auto const done = static_cast<double>(clients * requests);
        state.counters["cpu_us_per_request"] = cpu * 1e6 / done;
        state.counters["server_cpu_us_per_request"] = (cpu - clients_cpu) * 1e6 / done;
    }
}

// The options given, with an I/O thread a core.
encwire::server_options_t on_every_core(encwire::server_options_t options) {
    options.io_threads = std::max(1U, std::thread::hardware_concurrency());
    return options;
}

// `encwire serve`'s engine and answer, in process: the handler on the I/O
// threads, as serve runs it.
void service_requests(benchmark::State& state) {
    encwire::server_options_t options;
    options.handler_threads = 0;
    running_server_t server(on_every_core(options), [](encwire::session_params_t const& params,
                                                       encwire::responder_t const& responder) {
        responder.answer(encwire_common::headers_for(params));
    });
    drive(state, server.endpoint(), static_cast<std::size_t>(state.range(0)));
}

// A handler that stands for a slow encoder: 10 ms a session, on a pool of
// 32 threads. 64 clients, 50 requests each: at best 32 / 10 ms = 3,200
// requests a second.
void slow_handler_requests(benchmark::State& state) {
    encwire::server_options_t options;
    options.handler_threads = static_cast<std::size_t>(state.range(0));
    running_server_t server(on_every_core(options), [](encwire::session_params_t const& params,
                                                       encwire::responder_t const& responder) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        responder.answer(encwire_common::headers_for(params));
    });
    drive(state, server.endpoint(), 64, 50);
    double const best = static_cast<double>(state.range(0)) / 0.010;
    state.counters["of_best"] = state.counters["requests_per_s"] / best;
}
BENCHMARK(slow_handler_requests)
    ->Name("service/slow_handler_10ms")
    ->ArgName("pool")
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime();

// The kernel's send queue to each of 8 peers that flood the server with
// requests and never read, after 3 s: with SO_SNDBUF left to the kernel's
// autotuning (0, as before) and bounded (64 KiB, the default).
void kernel_queue_per_non_reader(benchmark::State& state) {
    encwire::server_options_t options;
    options.send_buffer = static_cast<std::size_t>(state.range(0));
    running_server_t server(on_every_core(options), [](encwire::session_params_t const& params,
                                                       encwire::responder_t const& responder) {
        responder.answer(encwire_common::headers_for(params));
    });
    std::uint16_t const port = server.endpoint().port();
    bytes_t const one = [] {
        bytes_t frame;
        encwire::append_request(frame, encwire_bench::full_params());
        return frame;
    }();
    bytes_t burst;
    while (burst.size() < 65536) {
        burst.insert(burst.end(), one.begin(), one.end());
    }
    for (auto _ : state) {
        std::vector<int> peers;
        peers.reserve(8);
        for (int i = 0; i < 8; ++i) {
            peers.push_back(encwire_bench::connect_to_loopback(port));
        }
        for (auto const until = clock_type::now() + std::chrono::seconds(3);
             clock_type::now() < until;) {
            for (int peer : peers) {
                benchmark::DoNotOptimize(
                    ::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The server's side of each connection: its send queue.
        std::size_t queued = 0;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state_code, queues;
            fields >> slot >> local >> remote >> state_code >> queues;
            if (local.size() > 5 &&
                std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port &&
                state_code == "01") {
                queued += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
            }
        }
        state.counters["send_queue_kib_per_peer"] =
            static_cast<double>(queued) / 1024 / static_cast<double>(peers.size());
        for (int peer : peers) {
            ::close(peer);
        }
    }
}
BENCHMARK(kernel_queue_per_non_reader)
    ->Name("service/kernel_send_queue_per_non_reader")
    ->ArgName("so_sndbuf")
    ->Arg(0)
    ->Arg(65536)
    ->Iterations(1)
    ->UseRealTime();

// 1, 8 and 64 clients, one timed run each: the clients' own loops are long.
void client_counts(benchmark::internal::Benchmark* b) {
    b->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime();
}

BENCHMARK(service_requests)->Name("service/requests")->Apply(client_counts);

// The least a server can do: a thread per connection, blocking reads, and
// a canned reply of the service's reply size for every frame.
void raw_requests(benchmark::State& state) {
    bytes_t reply;
    bytes_t const request = encwire_bench::full_request_message();
    encwire_common::answer({request.data(), request.size()}, reply);
    std::uint16_t port = 0;
    int const listening = encwire_bench::listen_on_loopback(port);
    if (listening < 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    auto const clients = static_cast<std::size_t>(state.range(0));
    std::vector<std::thread> servers;
    for (std::size_t c = 0; c < clients; ++c) {
        servers.emplace_back([listening, &reply] {
            int const s = ::accept(listening, nullptr, nullptr);
            int const on = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::vector<std::uint8_t> buffer(encwire::request_limit + 4);
            std::size_t held = 0;
            for (;;) {
                ssize_t const got = ::recv(s, buffer.data() + held, buffer.size() - held, 0);
                if (got <= 0) {
                    break;
                }
                held += static_cast<std::size_t>(got);
                while (held >= 4) {
                    std::size_t const size = buffer[0] | std::size_t{buffer[1]} << 8;
                    if (held < 4 + size) {
                        break;
                    }
                    ::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
                    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(4 + size),
                              buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
                    held -= 4 + size;
                }
            }
            ::close(s);
        });
    }
    drive(state, loopback(port), clients);
    for (auto& thread : servers) {
        thread.join();
    }
    ::close(listening);
}
BENCHMARK(raw_requests)->Name("service/requests/raw")->Apply(client_counts);

using encwire_test::resident_kib;

// An `encwire serve` process with 1,000 idle connections: its resident
// memory.
void idle_connections_memory(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    if (tool.empty()) {
        state.SkipWithError("the encwire tool is not built beside the benchmark");
        return;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto const count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        encwire_test::service_process_t service(tool);
        std::uint16_t const port = service.port();
        if (port == 0) {
            state.SkipWithError("encwire serve did not start");
            break;
        }
        std::size_t const before = resident_kib(service.pid());
        std::size_t const descriptors = encwire_test::open_descriptors(service.pid());
        vexo::socket_layer_t sockets;
        std::vector<vexo::connection_t> idle;
        for (std::size_t i = 0; i < count; ++i) {
            idle.push_back(sockets.connect(loopback(port)));
        }
        for (int i = 0;
             i < 200 && encwire_test::open_descriptors(service.pid()) < descriptors + count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.counters["rss_mib"] = static_cast<double>(resident_kib(service.pid())) / 1024;
        state.counters["rss_mib_before"] = static_cast<double>(before) / 1024;
    }
}
BENCHMARK(idle_connections_memory)
    ->Name("service/idle_connections_memory")
    ->ArgName("connections")
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime();

// 8 peers flood an `encwire serve` process with empty frames (each a
// rejection to answer) and never read; beside them a quiet client makes
// its round trips for two seconds. The service's extra memory, and the
// quiet client's round trips.
void flooders_beside_a_quiet_client(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    if (tool.empty()) {
        state.SkipWithError("the encwire tool is not built beside the benchmark");
        return;
    }
    auto const flooders = static_cast<std::size_t>(state.range(0));
    bytes_t const request = encwire_bench::full_request_message();
    for (auto _ : state) {
        encwire_test::service_process_t service(tool);
        std::uint16_t const port = service.port();
        if (port == 0) {
            state.SkipWithError("encwire serve did not start");
            break;
        }
        vexo::socket_layer_t sockets;
        vexo::connection_t quiet = sockets.connect(loopback(port));
        quiet.set_receive_timeout(std::chrono::seconds(30));
        quiet.send_frame(request);
        quiet.receive_frame(encwire::reply_limit);
        std::size_t const before = resident_kib(service.pid());

        std::atomic<bool> done{false};
        std::thread flood([&] {
            std::vector<int> peers;
            for (std::size_t i = 0; i < flooders; ++i) {
                peers.push_back(encwire_bench::connect_to_loopback(port));
            }
            bytes_t const empty_frames(4096, 0);
            while (!done) {
                for (int peer : peers) {
                    benchmark::DoNotOptimize(::send(peer, empty_frames.data(), empty_frames.size(),
                                                    MSG_NOSIGNAL | MSG_DONTWAIT));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            for (int peer : peers) {
                ::close(peer);
            }
        });
        std::vector<double> micros;
        std::size_t peak_kib = before;
        auto const until = clock_type::now() + std::chrono::seconds(2);
        while (clock_type::now() < until) {
            auto const sent = clock_type::now();
            quiet.send_frame(request);
            benchmark::DoNotOptimize(quiet.receive_frame(encwire::reply_limit));
            micros.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - sent).count());
            if (micros.size() % 64 == 0) {
                peak_kib = std::max(peak_kib, resident_kib(service.pid()));
            }
        }
        peak_kib = std::max(peak_kib, resident_kib(service.pid()));
        done = true;
        flood.join();
        state.counters["extra_rss_kib"] = static_cast<double>(peak_kib - before);
        state.counters["quiet_p50_us"] = encwire_common::percentile(micros, 50);
        state.counters["quiet_p99_us"] = encwire_common::percentile(micros, 99);
        state.counters["quiet_worst_us"] = encwire_common::percentile(micros, 100);
    }
}
BENCHMARK(flooders_beside_a_quiet_client)
    ->Name("service/flooders_beside_a_quiet_client")
    ->ArgName("flooders")
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime();

// Releases a handler's stuck threads at the end of the scope, before the
// server (declared ahead of it) joins them.
class gate_t {
  public:
    gate_t() = default;
    gate_t(gate_t const&) = delete;
    gate_t& operator=(gate_t const&) = delete;
    ~gate_t() { open(); }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Every handler thread stuck: 64 clients keep 32 requests each outstanding
// for the seconds given, each answered "the service did not answer in time"
// (its 50 ms deadline) or "busy". The process's resident memory from the
// first second on: bounded by the cap on requests in flight, whatever the
// handlers do (a job answered by its deadline keeps its place while it
// waits in the handlers' queue).
void stuck_handlers_memory(benchmark::State& state) {
    auto const seconds = std::chrono::seconds(state.range(0));
    encwire::server_options_t options;
    options.handler_threads = 4;
    options.handler_timeout = std::chrono::milliseconds(50);
    gate_t stuck;
    std::optional<running_server_t> server;
    server.emplace(on_every_core(options), [&stuck](auto const&, auto const&) { stuck.wait(); });
    bytes_t const request = encwire_bench::full_request_message();
    for (auto _ : state) {
        constexpr std::size_t clients = 64;
        constexpr std::size_t depth = 32;
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> late{0};
        std::atomic<std::size_t> busy{0};
        std::atomic<std::size_t> failed{0};
        std::vector<std::thread> threads;
        auto const start = clock_type::now();
        for (std::size_t c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                try {
                    vexo::socket_layer_t sockets;
                    vexo::connection_t connection = sockets.connect(server->endpoint());
                    connection.set_receive_timeout(std::chrono::seconds(30));
                    for (std::size_t i = 0; i < depth; ++i) {
                        connection.send_frame(request);
                    }
                    while (!stop) {
                        auto const reply = connection.receive_frame(encwire::reply_limit);
                        if (!reply) {
                            ++failed;
                            return;
                        }
                        try {
                            encwire::parse_reply({reply->data(), reply->size()});
                            ++late;
                        } catch (encwire::service_busy_error_t const&) {
                            ++busy;
                        }
                        connection.send_frame(request);
                    }
                } catch (std::exception const&) {
                    ++failed;  // closed, reset or silent: the service broke a promise
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::size_t const after_first = resident_kib(::getpid());
        std::size_t peak = after_first;
        while (clock_type::now() - start < seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            peak = std::max(peak, resident_kib(::getpid()));
        }
        std::size_t const last = resident_kib(::getpid());
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        if (failed > 0) {
            state.SkipWithError("a client's connection was closed or went silent");
        }
        double const took = std::chrono::duration<double>(clock_type::now() - start).count();
        auto const answered = static_cast<double>(late + busy);
        state.counters["requests_per_s"] = answered / took;
        state.counters["busy_share"] = answered > 0 ? static_cast<double>(busy) / answered : 0;
        state.counters["rss_mib_after_1s"] = static_cast<double>(after_first) / 1024;
        state.counters["rss_growth_kib"] =
            static_cast<double>(last) - static_cast<double>(after_first);
        state.counters["rss_peak_growth_kib"] =
            static_cast<double>(peak) - static_cast<double>(after_first);
        state.counters["bytes_per_request"] =
            answered > 0
                ? (static_cast<double>(last) - static_cast<double>(after_first)) * 1024 / answered
                : 0;
    }
    stuck.open();
    server.reset();
}
BENCHMARK(stuck_handlers_memory)
    ->Name("service/stuck_handlers_memory")
    ->ArgName("seconds")
    ->Arg(5)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime();

// One greedy client holds every place in flight (128 connections of 32
// requests: max_in_flight, 4,096, the handler holding each); meanwhile
// health requests, each on a fresh connection as a balancer's check comes,
// and another client's requests, each answered at once "busy". Their times
// from the request sent to the answer read.
void answers_at_the_cap(benchmark::State& state) {
    std::mutex mutex;
    std::vector<encwire::responder_t> held;
    encwire::server_options_t options;
    options.handler_threads = 0;
    running_server_t server(on_every_core(options),
                            [&](auto const&, encwire::responder_t const& responder) {
                                std::lock_guard<std::mutex> lock(mutex);
                                held.push_back(responder);
                            });
    bytes_t const request = encwire_bench::full_request_message();
    bytes_t health;
    encwire::append_health_request(health);
    auto const held_now = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    };
    for (auto _ : state) {
        vexo::socket_layer_t sockets;
        std::vector<vexo::connection_t> greedy;
        for (std::size_t c = 0; c < 128; ++c) {
            greedy.push_back(sockets.connect(server.endpoint()));
            for (std::size_t i = 0; i < 32; ++i) {
                greedy.back().send_frame(request);
            }
        }
        for (auto const until = clock_type::now() + std::chrono::seconds(30);
             held_now() < options.max_in_flight && clock_type::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (held_now() < options.max_in_flight) {
            state.SkipWithError("the greedy client did not fill the places in flight");
            break;
        }
        std::vector<double> health_micros;
        std::vector<double> other_micros;
        vexo::connection_t other = sockets.connect(server.endpoint());
        other.set_receive_timeout(std::chrono::seconds(30));
        for (int i = 0; i < 200; ++i) {
            auto const sent = clock_type::now();
            vexo::connection_t checker = sockets.connect(server.endpoint());
            checker.set_receive_timeout(std::chrono::seconds(30));
            checker.send_all(health.data(), health.size());  // a whole frame
            auto const reply = checker.receive_frame(encwire::reply_limit);
            health_micros.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - sent).count());
            if (!reply || encwire::parse_health_reply({reply->data(), reply->size()}) !=
                              encwire::health_status_t::serving) {
                state.SkipWithError("a health request was not answered serving");
                break;
            }
            auto const asked = clock_type::now();
            other.send_frame(request);
            auto const answer = other.receive_frame(encwire::reply_limit);
            other_micros.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - asked).count());
            try {
                encwire::parse_reply({answer->data(), answer->size()});
                state.SkipWithError("another client's request was not answered busy");
                break;
            } catch (encwire::service_busy_error_t const&) {
            }
        }
        state.counters["health_p50_us"] = encwire_common::percentile(health_micros, 50);
        state.counters["health_p99_us"] = encwire_common::percentile(health_micros, 99);
        state.counters["other_p50_us"] = encwire_common::percentile(other_micros, 50);
        state.counters["other_p99_us"] = encwire_common::percentile(other_micros, 99);
        std::lock_guard<std::mutex> lock(mutex);
        for (auto const& responder : held) {
            responder.reject("released");
        }
        held.clear();
    }
}
BENCHMARK(answers_at_the_cap)->Name("service/answers_at_the_cap")->Iterations(1)->UseRealTime();

}  // namespace
