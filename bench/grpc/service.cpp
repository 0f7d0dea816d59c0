// The asynchronous client's gRPC peer: the Encoder service on gRPC's
// completion-queue API (its fastest), a thread and a queue each, answering
// what `encwire serve` answers. It takes serve's arguments, so that the
// benchmark starts it as it starts serve:
//
//   encwire-grpc-service serve --port PORT [--threads N] [--hold]
//
// and says "listening on 127.0.0.1:PORT". --hold takes every call and never
// answers it, to weigh what a client's outstanding call holds. SIGTERM or
// SIGINT ends it.

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "grpc/encoder.grpc.pb.h"
#include "grpc/encoder_answer.hpp"

namespace {

struct options_t {
    std::uint16_t port = 0;
    std::size_t threads = 2;
    bool hold = false;
};

// One call, from the request's arrival to its answer's end.
struct call_t {
    grpc::ServerContext context;
    encwire_bench::SessionParams request;
    grpc::ServerAsyncResponseWriter<encwire_bench::SampleHeaders> writer{&context};
    bool answered = false;
};

class service_t {
  public:
    explicit service_t(options_t const& options) : hold_(options.hold) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                                 grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        for (std::size_t i = 0; i < options.threads; ++i) {
            queues_.push_back(builder.AddCompletionQueue());
        }
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) {
            throw std::runtime_error("encwire-grpc-service: cannot listen on port " +
                                     std::to_string(options.port));
        }
        held_.resize(queues_.size());
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            threads_.emplace_back([this, i] { serve(i); });
        }
    }
    service_t(service_t const&) = delete;
    service_t& operator=(service_t const&) = delete;
    ~service_t() {
        // Calls still held are cancelled at the deadline; the queues then
        // hand back what they hold and end.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
        for (auto& queue : queues_) {
            queue->Shutdown();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    int port() const noexcept { return port_; }

  private:
    // Calls waited for on each queue at once: more arrive meanwhile, and
    // gRPC keeps them until one is asked for.
    static constexpr int waiting_per_queue = 256;

    void expect(grpc::ServerCompletionQueue* queue) {
        auto* call = new call_t;
        service_.RequestEncode(&call->context, &call->request, &call->writer, queue, queue, call);
    }

    void serve(std::size_t index) {
        grpc::ServerCompletionQueue* const queue = queues_[index].get();
        for (int i = 0; i < waiting_per_queue; ++i) {
            expect(queue);
        }
        void* tag = nullptr;
        bool ok = false;
        while (queue->Next(&tag, &ok)) {
            std::unique_ptr<call_t> call(static_cast<call_t*>(tag));
            if (!ok || call->answered) {
                continue;  // ended, or not begun: the server shuts down
            }
            expect(queue);
            if (hold_) {
                held_[index].push_back(std::move(call));
                continue;
            }
            encwire_bench::SampleHeaders reply;
            encwire_bench::answer_of(call->request, reply);
            call->answered = true;
            call_t* const answered = call.release();
            answered->writer.Finish(reply, grpc::Status::OK, answered);
        }
    }

    bool hold_;
    int port_ = 0;
    encwire_bench::Encoder::AsyncService service_;
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
    std::unique_ptr<grpc::Server> server_;
    std::vector<std::vector<std::unique_ptr<call_t>>> held_;  // a queue's, by its thread
    std::vector<std::thread> threads_;
};

[[noreturn]] void usage(std::string const& why) {
    std::fprintf(stderr,
                 "encwire-grpc-service: %s\nusage: encwire-grpc-service serve "
                 "[--port PORT] [--threads N] [--hold]\n",
                 why.c_str());
    std::exit(2);
}

unsigned long number_of(char const* text, unsigned long most) {
    char* end = nullptr;
    unsigned long const value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > most) {
        usage(std::string("not a number up to ") + std::to_string(most) + ": " + text);
    }
    return value;
}

options_t options_of(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "serve") {
        usage("the command is serve");
    }
    options_t options;
    for (int i = 2; i < argc; ++i) {
        std::string const flag = argv[i];
        if (flag == "--hold") {
            options.hold = true;
        } else if ((flag == "--port" || flag == "--threads") && i + 1 < argc) {
            char const* const value = argv[++i];
            if (flag == "--port") {
                options.port = static_cast<std::uint16_t>(number_of(value, 65535));
            } else {
                options.threads = number_of(value, 256);
            }
        } else {
            usage("unknown argument " + flag);
        }
    }
    if (options.threads == 0) {
        usage("--threads: at least 1");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    options_t const options = options_of(argc, argv);
    // Blocked before gRPC starts its threads, which inherit the mask, so
    // that the signal reaches sigwait here and nowhere else.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    try {
        service_t const service(options);
        std::printf("listening on 127.0.0.1:%d\n", service.port());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopping, &received);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
