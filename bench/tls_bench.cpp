// The service over TLS beside plaintext, in one run: requests per second on
// long-lived connections with 1, 8 and 64 clients (tls_client_t against
// client_t, the same engine and handler), new connections per second (TCP
// connect, TLS handshake, one request), and the memory of an `encwire
// serve --tls-cert` process holding 1,000 idle TLS connections.

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>
#include <encwire/tls_client.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <common/reference_answer.hpp>
#include "bench_support.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/service_process.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using encwire_test::running_server_t;

// Runs servers and clients on one machine to compare TLS with plaintext under load, the rate of
// new TLS connections, and the memory idle ones take. The first two use a server inside this
// process, with serve_options choosing TLS by whether it gets a certificate; the memory case
// starts a separate process, so that the clients' memory isn't counted. A certificate_t must be
// made and checked before any TLS server starts, and must outlive it. In the load cases each
// client sends this many requests, so 64 clients make 128,000 in one iteration.
constexpr std::size_t requests_per_client = 2000;

// A self-signed certificate for 127.0.0.1, made once per case in a folder
// of its own with the openssl command, removed with it.
class certificate_t {
  public:
    certificate_t() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char folder[] = "/tmp/encwire-tls-bench-XXXXXX";
        if (::mkdtemp(folder) != nullptr) {
            folder_ = folder;
            std::string const command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                key() + "' -out '" + chain() +
                "' -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -addext "
                "basicConstraints=critical,CA:FALSE 2>/dev/null";
            // True only if the command exits with 0. If mkdtemp failed, this is never reached,
            // made_ stays false and the paths have no folder in front, so callers ask made()
            // before using them.
            made_ = std::system(command.c_str()) == 0;
        }
    }
    // One object owns the folder: with a copy, the first destructor to run would delete the files
    // under the other.
    certificate_t(certificate_t const&) = delete;
    certificate_t& operator=(certificate_t const&) = delete;
    ~certificate_t() {
        if (!folder_.empty()) {
            std::error_code ignored;
            // The overload with an error_code reports failure through it, so a folder that can't
            // be removed doesn't throw out of the destructor.
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    bool made() const { return made_; }
    std::string chain() const { return folder_ + "/server.pem"; }
    std::string key() const { return folder_ + "/server.key"; }
    encwire::tls_client_options_t client() const {
        encwire::tls_client_options_t options;
        // The certificate is self-signed, so the client trusts that very certificate as its
        // authority.
        options.ca_file = chain();
        return options;
    }

  private:
    std::string folder_;
    bool made_ = false;
};

// serve's answer.
void answer(encwire::session_params_t const& params, encwire::responder_t const& responder) {
    responder.answer(encwire_common::headers_for(params));
}

// serve's engine in process (the handler on the I/O threads, an I/O thread
// a core), over TLS when a certificate is given.
encwire::server_options_t serve_options(certificate_t const* certificate) {
    encwire::server_options_t options;
    options.handler_threads = 0;
    // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
    options.io_threads = std::max(1U, std::thread::hardware_concurrency());
    if (certificate != nullptr) {
        options.tls.certificate_chain = certificate->chain();
        options.tls.private_key = certificate->key();
    }
    return options;
}

encwire::session_params_t full_params() {
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.common.bitrate = 5000000;
    params.common.width = 1920;
    params.common.height = 1080;
    // Of the optionals, only this one is set here, unlike in encwire_bench::full_params.
    params.opt_u32_1 = 4000;
    return params;
}

// `clients` threads, each with a client from `connect`, doing its requests
// one after the other; requests per second and the percentiles.
template <class Connect>
void drive(benchmark::State& state, std::size_t clients, Connect connect) {
    encwire::session_params_t const params = full_params();
    for (auto _ : state) {
        // One vector per client, all in place before the first thread starts, so each thread
        // appends to its own without a lock.
        std::vector<std::vector<double>> micros(clients);
        std::vector<std::thread> threads;
        // Taken before the threads exist, so starting them and connecting count towards the total
        // seconds, though the construction of a client is not in its per-request times.
        auto const start = clock_type::now();
        for (std::size_t c = 0; c < clients; ++c) {
            // c is captured by value because the loop goes on changing it. The references stay
            // valid since every thread is joined before those variables go.
            threads.emplace_back([&, c] {
                auto client = connect();
                // Reserved up front, so that push_back doesn't reallocate between requests and
                // slow the run.
                micros[c].reserve(requests_per_client);
                for (std::size_t i = 0; i < requests_per_client; ++i) {
                    auto const sent = clock_type::now();
                    benchmark::DoNotOptimize(client.request(params));
                    micros[c].push_back(
                        std::chrono::duration<double, std::micro>(clock_type::now() - sent)
                            .count());
                }
            });
        }
        // The joins also make the threads' writes to micros visible here, so the report must come
        // after them.
        for (auto& thread : threads) {
            thread.join();
        }
        double const seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        encwire_bench::report_round_trips(state, micros, seconds);
    }
}

void tls_requests(benchmark::State& state) {
    certificate_t const certificate;
    if (!certificate.made()) {
        state.SkipWithError("the openssl command made no certificate");
        return;
    }
    // Declared after the certificate and so destroyed before it: the key and chain files are there
    // for as long as the server runs.
    running_server_t const server(serve_options(&certificate), answer);
    drive(state, static_cast<std::size_t>(state.range(0)), [&] {
        return encwire::tls_client_t(server.address(), certificate.client(),
                                     std::chrono::seconds(30));
    });
}

// Differs from tls_requests only in the missing certificate and the client type, which leaves TLS
// as the difference between the two.
void plaintext_requests(benchmark::State& state) {
    running_server_t const server(serve_options(nullptr), answer);
    drive(state, static_cast<std::size_t>(state.range(0)),
          [&] { return encwire::client_t(server.address(), std::chrono::seconds(30)); });
}

void client_counts(benchmark::internal::Benchmark* b) {
    // One iteration already holds the whole load. Real time is needed because the benchmark's own
    // thread mostly waits in join, so its CPU time would say little.
    b->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime();
}
BENCHMARK(tls_requests)->Name("service/tls/requests")->Apply(client_counts);
BENCHMARK(plaintext_requests)->Name("service/tls/requests/baseline")->Apply(client_counts);

// New connections, each a TCP connect, a full handshake (no resumption:
// the service issues no tickets) and one request, from 8 threads.
void tls_new_connections(benchmark::State& state) {
    certificate_t const certificate;
    if (!certificate.made()) {
        state.SkipWithError("the openssl command made no certificate");
        return;
    }
    running_server_t const server(serve_options(&certificate), answer);
    encwire::session_params_t const params = full_params();
    constexpr std::size_t threads_count = 8;
    constexpr std::size_t per_thread = 200;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        auto const start = clock_type::now();
        for (std::size_t t = 0; t < threads_count; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i = 0; i < per_thread; ++i) {
                    // Made inside the loop body, so it is closed at the end of each pass and the
                    // next pass has to connect anew. That teardown is in the measured time too.
                    encwire::tls_client_t client(server.address(), certificate.client(),
                                                 std::chrono::seconds(30));
                    benchmark::DoNotOptimize(client.request(params));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double const seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        // 8 threads with 200 connections each make 1,600; done in half a second, that gives 3,200
        // per second.
        state.counters["connections_per_s"] =
            static_cast<double>(threads_count * per_thread) / seconds;
    }
}
BENCHMARK(tls_new_connections)->Name("service/tls/new_connections")->Iterations(1)->UseRealTime();

using encwire_test::resident_kib;

// An `encwire serve --tls-cert` process with 1,000 idle connections, each
// past its handshake and one request: its resident memory.
void tls_idle_connections_memory(benchmark::State& state) {
    std::string const tool = encwire_test::tool_in_build_tree();
    certificate_t const certificate;
    if (tool.empty() || !certificate.made()) {
        state.SkipWithError("no encwire tool beside the benchmark, or no certificate");
        return;
    }
    // Raises the soft descriptor limit to the hard one, which needs no privilege. This process
    // holds a socket per connection, and a common soft limit of 1,024 leaves little room beside
    // 1,000. It comes before the service starts because a child process inherits its limits.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto const count = static_cast<std::size_t>(state.range(0));
    encwire::session_params_t const params = full_params();
    for (auto _ : state) {
        encwire_test::service_process_t service(
            tool, {"--max-connections", "4096", "--tls-cert", certificate.chain(), "--tls-key",
                   certificate.key()});
        // A port of 0 means the service isn't up. Inside a range-for loop SkipWithError doesn't
        // end the loop, hence the break.
        if (service.port() == 0) {
            state.SkipWithError("encwire serve --tls-cert did not start");
            break;
        }
        std::string const address = service.address();
        // Read once the service is up but before the first connection, so that its own footprint
        // can be subtracted below.
        std::size_t const before = resident_kib(service.pid());
        // Holds all the clients open until the memory has been read. Being declared after the
        // service, they close first, while it still runs.
        std::vector<encwire::tls_client_t> idle;
        idle.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            idle.emplace_back(address, certificate.client(), std::chrono::seconds(30));
            benchmark::DoNotOptimize(idle.back().request(params));
        }
        state.counters["rss_mib"] = static_cast<double>(resident_kib(service.pid())) / 1024;
        state.counters["rss_mib_before"] = static_cast<double>(before) / 1024;
        // The growth spread over the connections: from 10,000 KiB to 40,000 KiB with 1,000 of them
        // is 30 KiB each.
        state.counters["kib_per_connection"] =
            static_cast<double>(resident_kib(service.pid()) - before) / static_cast<double>(count);
    }
}
BENCHMARK(tls_idle_connections_memory)
    ->Name("service/tls/idle_connections_memory")
    ->ArgName("connections")
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
