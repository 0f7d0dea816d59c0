// The main of encwire-bench and encwire-load: each operation beside the
// fastest hand-written code for the same job and, where built, Protocol
// Buffers. Cases are named "<subject>/<operation>[/<baseline>]", so that each
// lists beside its pair.
//
//   build/ci/bench/encwire-bench --benchmark_min_time=0.3
//   build/ci/bench/encwire-load --benchmark_filter='service/'

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <encwire/protocol.hpp>
#include <vexo/message.hpp>

#include "bench_support.hpp"

namespace encwire_bench {

std::vector<std::uint8_t> full_request_message() {
    std::vector<std::uint8_t> message;
    vexo::encode_message_into(message, full_params());
    return message;
}

encwire::profile_t switch_on_integer(int value) {
    switch (value) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 9:
            return static_cast<encwire::profile_t>(value);
        default:
            throw std::runtime_error("bad profile");
    }
}

encwire::sample_headers_t headers_of(benchmark::State const& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    encwire::sample_headers_t h;
    h.header_1.assign(size, 0x11);
    h.header_2.assign(size, 0x22);
    h.header_3.assign(size, 0x33);
    return h;
}

void set_header_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * state.range(0));
}

void header_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {0, 300, 64 << 10, 1 << 20}) {
        b->Arg(size);
    }
}

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int listen_on_loopback(std::uint16_t& port) {
    int const s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) {
            ::close(s);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return s;
}

int connect_to_loopback(std::uint16_t port) {
    int const s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in const address = loopback_address(port);
    int const on = 1;
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        if (s >= 0) {
            ::close(s);
        }
        return -1;
    }
    return s;
}

}  // namespace encwire_bench

// glibc hands freed blocks above its thresholds back to the system and maps
// them in again page by page on the next allocation; with megabyte headers
// that turns every case into a page-fault count. Raised thresholds keep the
// heap warm, as in a service under steady load; --system-malloc keeps
// glibc's defaults.
int main(int argc, char** argv) {
    std::vector<char*> args;
    bool system_malloc = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-malloc") == 0) {
            system_malloc = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);  // argv[argc] is null, as the runtime gives it
    if (!system_malloc) {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
