// gRPC beside the asynchronous client: the same cases as async_bench.cpp's
// (one channel pipelined at depth 1, 8 and 32; 100 channels with 100 calls
// in flight each, and the heap each call outstanding holds), through
// gRPC's completion-queue API against encwire-grpc-service, a process of
// its own as `encwire serve` is. Each call has a deadline of 30 s, as
// async_client_t's calls have by default, and one thread of the client's
// runs every completion and sends the next call, as async_client_t's does.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <encwire/protocol.hpp>

#include <common/percentile.hpp>
#include <common/reference_answer.hpp>
#include "grpc/encoder.grpc.pb.h"
#include "pipelined.hpp"
#include "session_params_values.hpp"
#include "support/service_process.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// encwire-grpc-service beside this executable, or "" when it is not there.
std::string service_in_build_tree() {
    char path[4096] = {};
    ssize_t const size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string const self(path, size > 0 ? static_cast<std::size_t>(size) : 0);
    std::string service = self.substr(0, self.rfind('/') + 1) + "encwire-grpc-service";
    return ::access(service.c_str(), X_OK) == 0 ? service : std::string();
}

encwire_bench::SessionParams session(std::uint32_t n) {
    encwire::session_params_t params;
    params.common.bitrate = n;
    return encwire_bench::to_proto(params);
}

// One call in flight; it deletes itself once its completion has run.
struct call_t {
    grpc::ClientContext context;
    encwire_bench::SampleHeaders reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<encwire_bench::SampleHeaders>> reader;
    std::function<void(call_t const&)> done;
};

// Channels to one service, each its own connection, and one thread that
// runs the completions of all their calls.
class grpc_client_t {
  public:
    grpc_client_t(std::string const& address, std::size_t channels) {
        grpc::ChannelArguments arguments;
        // Channels of the same target and arguments would otherwise share
        // one connection.
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        for (std::size_t i = 0; i < channels; ++i) {
            auto channel =
                grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
            channels_.push_back(channel);
            stubs_.push_back(encwire_bench::Encoder::NewStub(channel));
        }
        thread_ = std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            while (queue_.Next(&tag, &ok)) {
                std::unique_ptr<call_t> const call(static_cast<call_t*>(tag));
                call->done(*call);
            }
        });
    }
    grpc_client_t(grpc_client_t const&) = delete;
    grpc_client_t& operator=(grpc_client_t const&) = delete;
    // Every call sent must have ended or end by itself (its deadline).
    ~grpc_client_t() {
        queue_.Shutdown();
        thread_.join();
    }

    // Every channel connected, within 10 s.
    bool connect() {
        auto const deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
        for (auto const& channel : channels_) {
            if (!channel->WaitForConnected(deadline)) {
                return false;
            }
        }
        return true;
    }

    // A call of `params` on channel `channel`; `done` runs on the client's
    // thread with its reply or its status.
    void request(std::size_t channel, encwire_bench::SessionParams const& params,
                 std::function<void(call_t const&)> done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto* const call = new call_t;
        call->done = std::move(done);
        call->context.set_deadline(std::chrono::system_clock::now() + timeout);
        call->reader = stubs_[channel]->PrepareAsyncEncode(&call->context, params, &queue_);
        call->reader->StartCall();
        call->reader->Finish(&call->reply, &call->status, call);
    }

  private:
    grpc::CompletionQueue queue_;
    std::vector<std::shared_ptr<grpc::Channel>> channels_;
    std::vector<std::unique_ptr<encwire_bench::Encoder::Stub>> stubs_;
    std::thread thread_;
};

using encwire_bench::heap_bytes;
using encwire_bench::report;
using encwire_bench::run_t;

// `calls` calls through `client`, `depth` in flight on each of `channels`
// channels, each sent when one of its channel's finishes, as async_bench.cpp
// drives the encwire client: a call's place bound to its channel.
run_t pipelined(grpc_client_t& client, std::size_t calls, std::size_t channels, std::size_t depth) {
    return encwire_bench::pipelined(
        calls, channels * depth,
        [&client, channels](std::size_t n, std::size_t slot, auto const& finish) {
            client.request(slot % channels, session(static_cast<std::uint32_t>(n)),
                           [finish](call_t const& call) { finish(call.status.ok()); });
        });
}

// The service's answer is encwire serve's, byte for byte: checked once, so
// that both sides do the same job.
bool answers_as_serve(grpc_client_t& client) {
    encwire::session_params_t params;
    params.common.bitrate = 0x01020304;
    params.common.width = 1920;
    params.common.height = 1080;
    params.u16_value = 7;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool same = false;
    client.request(0, encwire_bench::to_proto(params), [&](call_t const& call) {
        encwire::sample_headers_t const wanted = encwire_common::headers_for(params);
        auto const as_bytes = [](std::string const& text) {
            return std::vector<std::uint8_t>(text.begin(), text.end());
        };
        std::lock_guard<std::mutex> const lock(mutex);
        same = call.status.ok() && as_bytes(call.reply.header_1()) == wanted.header_1 &&
               as_bytes(call.reply.header_2()) == wanted.header_2 &&
               as_bytes(call.reply.header_3()) == wanted.header_3;
        done = true;
        finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
    return same;
}

std::unique_ptr<encwire_test::service_process_t> start_service(benchmark::State& state,
                                                               std::vector<std::string> args) {
    std::string const path = service_in_build_tree();
    if (path.empty()) {
        state.SkipWithError("no encwire-grpc-service beside the benchmark");
        return nullptr;
    }
    args.insert(args.begin(), {"--threads", "2"});
    auto service = std::make_unique<encwire_test::service_process_t>(path, args);
    if (service->port() == 0) {
        state.SkipWithError("encwire-grpc-service did not start");
        return nullptr;
    }
    return service;
}

constexpr std::size_t one_connection_calls = 20000;

// One channel, `depth` calls in flight on it.
void one_channel(benchmark::State& state) {
    auto const service = start_service(state, {});
    if (!service) {
        return;
    }
    grpc_client_t client(service->address(), 1);
    if (!client.connect() || !answers_as_serve(client)) {
        state.SkipWithError("the gRPC service does not answer as serve does");
        return;
    }
    auto const depth = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        run_t run = pipelined(client, one_connection_calls, 1, depth);
        report(state, run, one_connection_calls);
    }
}
BENCHMARK(one_channel)
    ->Name("async/one_connection/grpc")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime();

// 100 channels, 100 calls in flight on each; then the same calls held by a
// service that takes them and never answers, to weigh what each call
// outstanding holds in the client.
void many_channels(benchmark::State& state) {
    auto const channels = static_cast<std::size_t>(state.range(0));
    auto const depth = static_cast<std::size_t>(state.range(1));
    std::size_t const calls = channels * depth * 20;
    {
        auto const service = start_service(state, {});
        if (!service) {
            return;
        }
        grpc_client_t client(service->address(), channels);
        if (!client.connect() || !answers_as_serve(client)) {
            state.SkipWithError("the gRPC service does not answer as serve does");
            return;
        }
        for (auto _ : state) {
            run_t run = pipelined(client, calls, channels, depth);
            report(state, run, calls);
        }
    }
    auto holding = start_service(state, {"--hold"});
    if (!holding) {
        return;
    }
    grpc_client_t held(holding->address(), channels);
    if (!held.connect()) {
        state.SkipWithError("the gRPC service did not take the channels");
        return;
    }
    std::size_t const outstanding = channels * depth;
    double const before = heap_bytes();
    for (std::size_t i = 0; i < outstanding; ++i) {
        held.request(i % channels, session(static_cast<std::uint32_t>(i)), [](call_t const&) {});
    }
    // gRPC says nothing of a call's frames having left: the heap is read
    // once it holds still, for 200 ms, within 10 s.
    double after = heap_bytes();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double const now = heap_bytes();
        bool const still = now < after * 1.001 && now > after * 0.999;
        after = now;
        if (still) {
            break;
        }
    }
    state.counters["heap_bytes_per_outstanding_call"] =
        (after - before) / static_cast<double>(outstanding);
    // The service's end fails the calls it holds, which ends the client's.
    holding.reset();
}
BENCHMARK(many_channels)
    ->Name("async/many_connections/grpc")
    ->ArgNames({"connections", "in_flight"})
    ->Args({100, 100})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
