// One connection of the server driven inside the test over a socket pair,
// with no listener, no other thread but its worker's, and short deadlines:
// the frame deadline runs per frame, the idle deadline looks at what the
// peer takes, a refused frame ends in the replies before it and end of
// stream; on the way in, the TLS layer closes a stalled handshake at its
// own deadline. Built from the server's sources (its parts are not
// exported).

#include <encwire/protocol.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include "session.hpp"
#include "transport.hpp"

#include "support/frames.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using vexo::bytes_t;
namespace detail = encwire::server_detail;

bytes_t framed_request(std::uint32_t bitrate) {
    encwire::session_params_t params;
    params.common.bitrate = bitrate;
    bytes_t frame;
    encwire::append_request(frame, params);
    return frame;
}

// A session over one end of a socket pair, after its way in over TLS when
// given a context; the test holds the other end.
class session_pair_t {
  public:
    explicit session_pair_t(std::chrono::milliseconds idle,
                            std::shared_ptr<detail::tls_context_t> tls = nullptr)
        : service_(limits(idle), [](encwire::session_params_t const& params,
                                    encwire::responder_t const& responder) {
              encwire::sample_headers_t headers;
              headers.header_1 = {static_cast<std::uint8_t>(params.common.bitrate)};
              responder.answer(headers);
          }) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("no socket pair");
        }
        peer_ = ends[1];
        asio::ip::tcp::socket socket(worker_.context);
        socket.assign(asio::ip::tcp::v4(), ends[0]);
        auto names = std::make_shared<detail::peer_names_t>();
        names->peer = "the pair";
        names->address = "the pair";
        if (tls) {
            auto transport = std::make_shared<detail::transport_t>(
                detail::stream_t(std::move(socket), std::move(tls)), worker_, service_, names,
                false, [this](detail::arrived_t& arrived, detail::io_worker_t& worker) {
                    std::make_shared<detail::session_t>(std::move(arrived), worker, service_,
                                                        nullptr)
                        ->start();
                });
            asio::post(worker_.context, [transport] { transport->start(); });
        } else {
            auto session = std::make_shared<detail::session_t>(
                detail::arrived_t{detail::stream_t(std::move(socket)), names,
                                  detail::place_t(service_, names->address)},
                worker_, service_, nullptr);
            asio::post(worker_.context, [session] { session->start(); });
        }
        thread_ = std::thread([this] { worker_.context.run(); });
    }
    session_pair_t(session_pair_t const&) = delete;
    session_pair_t& operator=(session_pair_t const&) = delete;
    ~session_pair_t() {
        asio::post(worker_.context, [this] {
            worker_.close_all(encwire::server_detail::close_kind_t::error, "the test ended");
            worker_.guard.reset();
        });
        thread_.join();
        ::close(peer_);
    }

    int peer() const { return peer_; }

    void send(bytes_t const& bytes) const {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Reads what is there within `limit`; false at end of stream.
    bool read(bytes_t& into, std::chrono::milliseconds limit) const {
        pollfd ready{peer_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
            return true;
        }
        std::uint8_t chunk[65536];
        ssize_t const got = ::recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            into.insert(into.end(), chunk, chunk + got);
        }
        return got != 0;
    }

    // Whether the session has closed its end (seen without reading).
    bool hung_up() const {
        pollfd hung{peer_, POLLRDHUP, 0};
        return ::poll(&hung, 1, 0) > 0 && (hung.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

    // Closes counted for `kind`, and the places still held.
    std::uint64_t closes(detail::close_kind_t kind) const {
        return worker_.metrics.closes[static_cast<std::size_t>(kind)].load();
    }
    std::size_t open() const { return service_.open(); }

  private:
    static detail::limits_t limits(std::chrono::milliseconds idle) {
        detail::limits_t l;
        l.idle_timeout = idle;
        return l;
    }

    detail::service_context_t service_;
    detail::io_worker_t worker_;
    int peer_ = -1;
    std::thread thread_;
};

TEST(session, a_client_whose_writes_straddle_frames_is_served_past_three_idle_timeouts) {
    session_pair_t pair(100ms);
    bytes_t const one = framed_request(3);
    auto const half = static_cast<std::ptrdiff_t>(one.size() / 2);
    bytes_t tail_and_head(one.begin() + half, one.end());
    tail_and_head.insert(tail_and_head.end(), one.begin(), one.begin() + half);
    pair.send(bytes_t(one.begin(), one.begin() + half));
    std::size_t sent = 0;
    bytes_t replies;
    for (auto const until = clock_type::now() + 350ms; clock_type::now() < until; ++sent) {
        std::this_thread::sleep_for(20ms);  // each frame whole 20 ms after its first byte
        pair.send(tail_and_head);
        ASSERT_TRUE(pair.read(replies, 0ms)) << "closed after " << sent << " frames";
    }
    while (encwire_test::frames_in(replies).size() < sent && pair.read(replies, 100ms)) {
    }
    EXPECT_EQ(encwire_test::frames_in(replies).size(), sent);
}

TEST(session, a_frame_begun_and_not_finished_is_closed_at_its_deadline) {
    session_pair_t pair(100ms);
    bytes_t const one = framed_request(3);
    auto const start = clock_type::now();
    pair.send(bytes_t(one.begin(), one.begin() + 6));
    // A byte more every 20 ms: never idle, and the frame still late.
    bytes_t ignored;
    while (pair.read(ignored, 20ms) && clock_type::now() - start < 1s) {
        ::send(pair.peer(), one.data() + 6, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    auto const after = clock_type::now() - start;
    EXPECT_GE(after, 90ms);
    EXPECT_LT(after, 300ms);
}

TEST(session, a_peer_that_takes_nothing_is_closed_after_one_idle_timeout) {
    session_pair_t pair(200ms);
    int small = 4096;
    ::setsockopt(pair.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bytes_t burst;
    for (int i = 0; i < 3000; ++i) {
        bytes_t const one = framed_request(1);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::size_t done = 0;
    while (done < burst.size()) {
        ssize_t const sent = ::send(pair.peer(), burst.data() + done, burst.size() - done,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            break;  // the session stopped reading: its replies wait for us
        }
        done += static_cast<std::size_t>(sent);
    }
    auto const last = clock_type::now();
    while (!pair.hung_up() && clock_type::now() - last < 2s) {
        std::this_thread::sleep_for(5ms);
    }
    auto const after = clock_type::now() - last;
    EXPECT_GE(after, 190ms);
    EXPECT_LT(after, 380ms) << "not one idle timeout (and a short look at the queue)";
}

TEST(session, a_refused_frame_ends_in_the_replies_before_it_and_end_of_stream) {
    session_pair_t pair(1s);
    bytes_t stream = framed_request(1);
    bytes_t const second = framed_request(2);
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {0x01, 0x00, 0x01, 0x00});  // 65,537 announced
    pair.send(stream);
    bytes_t replies;
    while (pair.read(replies, 1s)) {
    }
    auto const frames = encwire_test::frames_in(replies);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(encwire::parse_reply({frames[1].data(), frames[1].size()}).ok());
}

// The TLS layer ends a handshake that stalls at the handshake's own deadline,
// long before the idle timeout, counts it as such (not as a frame's), and
// the place comes back.
TEST(transport, a_stalled_tls_handshake_is_closed_at_its_own_deadline) {
    // No certificate: a handshake that never gets its ClientHello needs none.
    session_pair_t pair(30s, std::make_shared<detail::tls_context_t>(100ms));
    auto const start = clock_type::now();
    pair.send({0x16, 0x03, 0x01});  // a record header begun
    while (!pair.hung_up() && clock_type::now() - start < 10s) {
        std::this_thread::sleep_for(5ms);
    }
    auto const after = clock_type::now() - start;
    EXPECT_GE(after, 90ms);
    EXPECT_LT(after, 5s) << "not closed at the handshake's deadline";
    EXPECT_EQ(pair.closes(detail::close_kind_t::handshake_timeout), 1u);
    EXPECT_EQ(pair.closes(detail::close_kind_t::frame_timeout), 0u);
    EXPECT_EQ(pair.open(), 0u);
}

// A place that a PROXY header moves to its client's address: held to that
// address's cap even when it is the balancer's own (the place is counted
// there already), and, made on a worker's thread, never forgetting an
// entry the acceptor has reserved for a connection it is making.
TEST(places, a_moved_place_is_held_to_its_cap_and_leaves_the_others_counted) {
    detail::limits_t limits;
    limits.max_connections_per_peer = 1;
    detail::service_context_t service(
        limits, [](encwire::session_params_t const&, encwire::responder_t const&) {});
    auto kind = detail::refusal_kind_t::cap;
    auto const balancer_place = [&] {
        EXPECT_EQ(service.refusal("127.0.0.2", kind, false), "");
        return std::make_unique<detail::place_t>(service, "127.0.0.2");
    };
    {
        SCOPED_TRACE("a client named with the balancer's address");
        auto const first = balancer_place();
        EXPECT_EQ(first->move_to("127.0.0.2", kind), "");
        auto const second = balancer_place();
        EXPECT_EQ(second->move_to("127.0.0.2", kind),
                  "1 connections open from 127.0.0.2, the most allowed per peer");
        EXPECT_EQ(kind, detail::refusal_kind_t::per_peer_cap);
    }
    {
        SCOPED_TRACE("the peers' table full as the acceptor reserves an entry");
        auto const moving = balancer_place();
        // The table's limit (4096) less the balancer's entry and the one
        // reserved below.
        for (int i = 0; i < 4094; ++i) {
            EXPECT_EQ(service.refusal("10.0." + std::to_string(i), kind), "");
        }
        EXPECT_EQ(service.refusal("192.0.2.1", kind), "");  // reserved, its place not yet made
        EXPECT_EQ(moving->move_to("192.0.2.2", kind), "");
        detail::place_t const reserved(service, "192.0.2.1");
        EXPECT_EQ(service.refusal("192.0.2.1", kind),
                  "1 connections open from 192.0.2.1, the most allowed per peer");
    }
}

// The limit on lines a peer can cause at will.
TEST(log_rate, lets_a_burst_through_then_one_a_second_and_counts_the_rest) {
    detail::log_rate_t rate(5);
    auto const start = clock_type::now();
    int allowed = 0;
    for (int i = 0; i < 20; ++i) {
        allowed += rate.allow(start) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 5);
    EXPECT_EQ(rate.take_suppressed(), 15u);
    EXPECT_EQ(rate.take_suppressed(), 0u);
    EXPECT_FALSE(rate.allow(start + 500ms));
    EXPECT_TRUE(rate.allow(start + 1100ms));
    EXPECT_EQ(detail::suppressed_note(1), " (1 similar lines not logged)");
    EXPECT_EQ(detail::suppressed_note(0), "");
}

}  // namespace
