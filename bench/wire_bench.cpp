// A framed request/reply round trip over loopback through connection_t,
// beside a raw-socket ping-pong of the same bytes, and through
// encwire::client_t. Each reports the median and the 99th percentile of its
// round trips, in microseconds.

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/socket_layer.hpp>

#include <common/percentile.hpp>
#include "bench_support.hpp"

namespace {

using encwire_bench::bytes_t;
using clock_type = std::chrono::steady_clock;

// Measures one request and reply at a time over loopback, at several depths: plain frames, the
// service protocol with and without its header, the full client, and raw sockets as the floor.
// Each round trip case runs a peer in a second thread that accepts a single connection and answers
// until the sending side closes, so a case must end its sending before it joins that thread. This
// count fixes the iterations and so the samples behind the percentiles: of 2,000, about 20 lie
// above the 99th.
constexpr int round_trips = 2000;

// Median and 99th percentile of the measured round trips.
void report_latency(benchmark::State& state, std::vector<double>& micros) {
    // With no samples there is no percentile to take, so the counters are left out.
    if (micros.empty()) {
        return;
    }
    state.counters["p50_us"] = encwire_common::percentile(micros, 50);
    state.counters["p99_us"] = encwire_common::percentile(micros, 99);
}

void round_trip_frame(benchmark::State& state) {
    vexo::socket_layer_t sockets;
    // Port 0 lets the system pick a free one, which local_endpoint then tells the client.
    // Listening starts before the thread does, so the connect can succeed even if accept hasn't
    // been reached yet.
    vexo::listener_t listener = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
    std::thread echo([&listener] {
        vexo::connection_t connection = listener.accept();
        bytes_t reply;
        // An empty result, once the client has stopped sending, ends the loop and with it the
        // thread.
        while (auto request = connection.receive_frame(1 << 16)) {
            // clear keeps the capacity, so replies of the same size reuse one buffer. begin_frame
            // then puts the header's bytes in front, and the body is appended after them for a
            // single buffer to send.
            reply.clear();
            vexo::begin_frame(reply);
            reply.insert(reply.end(), request->begin(), request->end());
            connection.send_frame_in_place(reply);
        }
    });
    vexo::connection_t client = sockets.connect(listener.local_endpoint());
    bytes_t const request = vexo::encode(encwire_bench::full_params());
    std::vector<double> micros;
    micros.reserve(round_trips);
    for (auto _ : state) {
        auto const start = clock_type::now();
        client.send_frame(request);
        auto reply = client.receive_frame(1 << 16);
        // The clock is read before the comparison below, which therefore isn't part of the time.
        micros.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        if (!reply || *reply != request) {
            state.SkipWithError("the echo differs");
            break;
        }
    }
    // Reached after a mismatch as well. Without it the echo thread would wait for another frame
    // and the join would never return.
    client.shutdown_send();
    echo.join();
    report_latency(state, micros);
}
BENCHMARK(round_trip_frame)->Name("wire/round_trip")->Iterations(round_trips)->UseRealTime();

// A request and its reply as the service protocol has them, read and
// written at both ends: with the message header of protocol version 2
// (state.range(0) == 1), or as version 1 had them, bare bodies (0). The
// header's cost is the difference, in one run.
void round_trip_protocol(benchmark::State& state) {
    bool const with_header = state.range(0) == 1;
    encwire::sample_headers_t headers;
    headers.header_1 = {0x40, 0x01, 0x0C, 0x01};
    headers.header_2 = {0x42, 0x01, 0x01, 0x02, 0x80, 0x07, 0x38, 0x04};
    headers.header_3 = {0x44, 0x01, 0x40, 0x4B, 0x4C, 0x00, 0x1E};
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
    // headers is captured by reference and read by both threads at once; neither changes it, and
    // it outlives the thread because of the join below.
    std::thread service([&listener, &headers, with_header] {
        vexo::connection_t connection = listener.accept();
        bytes_t reply;
        while (auto request = connection.receive_frame(encwire::request_limit)) {
            reply.clear();
            if (with_header) {
                // The parsed request is dropped: it is read only so that the service's side of the
                // cost is in the round trip, as is the decode in the other branch.
                encwire::parse_request({request->data(), request->size()});
                encwire::append_reply(reply, headers);
            } else {
                vexo::decode<encwire::session_params_t>(*request);
                // The bare form is built by hand: begin_frame's result marks where the frame
                // starts, a zero byte and the encoded headers follow, and finish_frame closes it.
                // The client skips that zero byte when it decodes.
                std::size_t const start = vexo::begin_frame(reply);
                reply.push_back(0);
                vexo::encode_into(reply, headers);
                vexo::finish_frame(reply, start);
            }
            connection.send_frame_in_place(reply);
        }
    });
    vexo::connection_t client = sockets.connect(listener.local_endpoint());
    std::vector<double> micros;
    micros.reserve(round_trips);
    bytes_t request;
    for (auto _ : state) {
        auto const start = clock_type::now();
        // The request is built anew inside the timed part, unlike in round_trip_frame, since
        // writing the header is some of what is compared.
        request.clear();
        if (with_header) {
            encwire::append_request(request, encwire_bench::full_params());
        } else {
            std::size_t const at = vexo::begin_frame(request);
            vexo::encode_into(request, encwire_bench::full_params());
            vexo::finish_frame(request, at);
        }
        client.send_frame_in_place(request);
        auto const reply = client.receive_frame(encwire::reply_limit);
        // Stays false if no reply came. Parsing and comparing happen before the clock is read
        // again, so both are in the measured time in either mode.
        bool answered = false;
        if (reply && with_header) {
            encwire::reply_t const parsed = encwire::parse_reply({reply->data(), reply->size()});
            answered = parsed.ok() && parsed.headers() == headers;
        } else if (reply) {
            answered = vexo::decode<encwire::sample_headers_t>(reply->data() + 1,
                                                               reply->size() - 1) == headers;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        if (!answered) {
            state.SkipWithError("the reply differs");
            break;
        }
    }
    client.shutdown_send();
    service.join();
    report_latency(state, micros);
}
BENCHMARK(round_trip_protocol)
    ->Name("wire/round_trip/protocol")
    ->ArgName("header")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(round_trips)
    ->UseRealTime();

// The protocol's round trip through encwire::client_t, as a program makes
// it: the request built, the kept connection checked (is_quiet) before the
// send, the reply read and parsed. Beside wire/round_trip/protocol/header:1,
// the client's own cost.
void round_trip_client(benchmark::State& state) {
    encwire::sample_headers_t headers;
    headers.header_1 = {0x40, 0x01, 0x0C, 0x01};
    headers.header_2 = {0x42, 0x01, 0x01, 0x02, 0x80, 0x07, 0x38, 0x04};
    headers.header_3 = {0x44, 0x01, 0x40, 0x4B, 0x4C, 0x00, 0x1E};
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
    std::thread service([&listener, &headers] {
        // Accepted once, so all the requests have to travel over one kept connection; a second one
        // would find nobody to accept it.
        vexo::connection_t connection = listener.accept();
        bytes_t reply;
        while (auto request = connection.receive_frame(encwire::request_limit)) {
            reply.clear();
            encwire::parse_request({request->data(), request->size()});
            encwire::append_reply(reply, headers);
            connection.send_frame_in_place(reply);
        }
    });
    std::vector<double> micros;
    micros.reserve(round_trips);
    {
        // Lives in a block of its own so that its destructor closes the connection before the
        // join. In the outer scope it would still be open, and the join would wait forever.
        encwire::client_t client({listener.local_endpoint()}, std::chrono::seconds(5));
        for (auto _ : state) {
            auto const start = clock_type::now();
            encwire::reply_t const reply = client.request(encwire_bench::full_params());
            // The sample is taken before the reply is checked, so comparing the headers isn't
            // counted here.
            micros.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            if (!reply.ok() || reply.headers() != headers) {
                state.SkipWithError("the reply differs");
                break;
            }
        }
    }  // the client's close ends the service's loop
    service.join();
    report_latency(state, micros);
}
BENCHMARK(round_trip_client)
    ->Name("wire/round_trip/client")
    ->Iterations(round_trips)
    ->UseRealTime();

// The check alone: one recv(MSG_PEEK | MSG_DONTWAIT) on an open, idle
// connection, which client_t makes before each request.
void is_quiet(benchmark::State& state) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
    vexo::connection_t client = sockets.connect(listener.local_endpoint());
    // Never used again, but it must stay open: if the peer closed, the client would see the end of
    // the stream and no longer an idle connection.
    vexo::connection_t server = listener.accept();
    for (auto _ : state) {
        bool const quiet = client.is_quiet();
        benchmark::DoNotOptimize(quiet);
    }
}
BENCHMARK(is_quiet)->Name("wire/is_quiet");

// The same bytes, length included, in one send each way on raw sockets with
// TCP_NODELAY.
void read_fully(int socket, std::uint8_t* data, std::size_t size) {
    // TCP is a byte stream and recv may return less than was asked, so this goes on until size
    // bytes are in. Both 0, an orderly close, and a negative result throw; the echo thread relies
    // on that to stop.
    while (size > 0) {
        ssize_t const got = ::recv(socket, data, size, 0);
        if (got <= 0) {
            throw std::runtime_error("raw ping-pong: the peer went away");
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

void write_fully(int socket, std::uint8_t const* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would
        // by default end the process.
        ssize_t const sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("raw ping-pong: send failed");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void round_trip_raw(benchmark::State& state) {
    bytes_t frame;
    vexo::begin_frame(frame);
    vexo::encode_into(frame, encwire_bench::full_params());
    // The length covers the body alone, so the header's size is taken off before it is written
    // over the start of the frame.
    auto const payload = static_cast<std::uint32_t>(frame.size() - vexo::frame_header_size);
    std::memcpy(frame.data(), &payload, sizeof payload);

    std::uint16_t port = 0;
    int const listening = encwire_bench::listen_on_loopback(port);
    if (listening < 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::size_t const size = frame.size();
    // Captured by value, because on the failed connect below the thread is detached and outlives
    // this function's variables.
    std::thread echo([listening, size] {
        int const s = ::accept(listening, nullptr, nullptr);
        int const on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<std::uint8_t> buffer(size);
        // The endless loop ends through the exception read_fully throws when the client stops
        // sending. It has to be caught here, as one that left the thread function would terminate
        // the program.
        try {
            for (;;) {
                read_fully(s, buffer.data(), size);
                write_fully(s, buffer.data(), size);
            }
        } catch (std::runtime_error const&) {
        }
        ::close(s);
    });
    int const client = encwire_bench::connect_to_loopback(port);
    if (client < 0) {
        state.SkipWithError("cannot connect on loopback");
        ::close(listening);
        // A thread that is still joinable when destroyed terminates the program, and a join could
        // wait forever with no client to accept.
        echo.detach();  // it waits in accept until the process ends
        return;
    }
    bytes_t reply(size);
    std::vector<double> micros;
    micros.reserve(round_trips);
    for (auto _ : state) {
        auto const start = clock_type::now();
        // Both ends know the frame's size beforehand, so neither parses the length, which leaves
        // little but the socket calls in the time.
        write_fully(client, frame.data(), size);
        read_fully(client, reply.data(), size);
        micros.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    ::shutdown(client, SHUT_WR);
    // Returns because the half-close above makes the echo thread's next recv give 0. The sockets
    // are closed only after that.
    echo.join();
    ::close(client);
    ::close(listening);
    report_latency(state, micros);
}
BENCHMARK(round_trip_raw)->Name("wire/round_trip/raw")->Iterations(round_trips)->UseRealTime();

}  // namespace
