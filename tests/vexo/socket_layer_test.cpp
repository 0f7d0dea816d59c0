/*
 * Drives the vexo socket layer over real loopback TCP connections, checking what each call
 * returns, which error it raises and how long it takes. Most tests use a fixture holding a
 * listener and a connected client and server; the rest build their own sockets to reach states
 * such as a refused port or a full queue. Many tests make one end misbehave and then ask the other
 * for one more frame, to see whether the stream is still in step. Receive timeouts and helper
 * threads keep both ends in one process from waiting on each other forever.
 */
#include <vexo/bytes.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/alloc_control.hpp"

namespace {

using vexo::bytes_t;

// Port 0 lets the kernel pick a free port, so tests do not collide over a fixed one. The port
// actually in use must be asked of the listener with local_endpoint().
vexo::endpoint_t const any_loopback_port = vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0);

// A connected pair over loopback.
class socket_pair : public testing::Test {
  protected:
    // Some tests call this again in a loop to replace the pair with a new one, so it must work on
    // members that already hold open sockets.
    void SetUp() override {
        listener_ = sockets_.listen(any_loopback_port);
        // The kernel completes the handshake against the listener's queue, so connect returns
        // before accept is called and one thread can make both ends.
        client_ = sockets_.connect(listener_.local_endpoint());
        server_ = listener_.accept();
        // A frame that never comes ends as a timeout error after ten seconds, instead of hanging
        // the test run.
        server_.set_receive_timeout(std::chrono::seconds(10));
        client_.set_receive_timeout(std::chrono::seconds(10));
    }

    // Declared before the listener and the connections made through it, so it is destroyed after
    // them.
    vexo::socket_layer_t sockets_;
    vexo::listener_t listener_;
    vexo::connection_t client_;
    vexo::connection_t server_;
};

TEST_F(socket_pair, frames_arrive_whole_and_in_order) {
    // Covers an empty frame, a one-byte one and one too long for a 16-bit length. All four are
    // sent before any is read, in one thread, so their 70004 payload bytes and 16 header bytes
    // must fit in the socket buffers.
    bytes_t const payloads[] = {{}, {1}, bytes_t(70000, 0x42), {7, 8, 9}};
    for (auto const& payload : payloads) {
        client_.send_frame(payload);
    }
    // Ends the stream right after the last frame, which is what lets the final receive below
    // return an empty optional rather than wait.
    client_.shutdown_send();
    for (auto const& payload : payloads) {
        auto const got = server_.receive_frame(100000);
        // Fatal on failure, because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, payload);
    }
    EXPECT_FALSE(server_.receive_frame(100000).has_value());  // closed between frames
}

// is_quiet: whether a kept connection may take the next request. It only
// looks, so one that the peer left stays not quiet; one that is quiet is
// checked at once, and one that is not is given a second for the peer's
// bytes to come over loopback.
TEST(connection, is_quiet_only_while_open_idle_and_in_step) {
    // Each case runs act on a fresh pair and then expects client.is_quiet() to equal quiet.
    struct case_t {
        char const* name;
        std::function<void(vexo::connection_t& client, vexo::connection_t& server)> act;
        bool quiet;
    };
    std::vector<case_t> const cases = {
        {"idle", [](auto&, auto&) {}, true},
        {"after a whole exchange",
         [](auto& client, auto& server) {
             // The server echoes the frame and the client reads the echo, so nothing is left
             // unread at the client and it may take another request.
             client.send_frame({1});
             server.send_frame(*server.receive_frame(16));
             client.receive_frame(16);
         },
         true},
        {"the peer sent something unasked", [](auto&, auto& server) { server.send_frame({1}); },
         false},
        {"the peer closed it", [](auto&, auto& server) { server.close(); }, false},
        {"the peer reset it (closed with bytes unread)",
         [](auto& client, auto& server) {
             // A one-byte frame is five bytes on the wire. Reading one of them proves that data
             // has arrived and leaves the rest unread, which makes the close a reset instead of an
             // orderly end.
             client.send_frame({1});
             std::uint8_t first = 0;
             server.receive_exact(&first, 1);
             server.close();
         },
         false},
        {"closed here", [](auto& client, auto&) { client.close(); }, false},
        {"never opened", [](auto& client, auto&) { client = vexo::connection_t(); }, false},
    };
    // One listener serves all the cases; each case accepts its own connection, so the queue is
    // empty again for the next.
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::connection_t client = sockets.connect(listener.local_endpoint());
        vexo::connection_t server = listener.accept();
        client.set_receive_timeout(std::chrono::seconds(10));
        server.set_receive_timeout(std::chrono::seconds(10));
        c.act(client, server);
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // Leaves as soon as the client is seen not to be quiet. If that never happens, the second
        // runs out and the expectation below fails. A case that should be quiet skips the loop by
        // the first condition.
        while (!c.quiet && client.is_quiet() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(client.is_quiet(), c.quiet);
        // Asks again because a check that consumed the peer's byte would say not quiet once and
        // quiet the next time.
        EXPECT_EQ(client.is_quiet(), c.quiet) << "looking changed it";
    }
}

// A connected socket of this process, found among its descriptors: a
// connection does not show its socket.
struct open_socket_t {
    // Both ports are in host byte order, or -1 for an address that is neither IPv4 nor IPv6.
    int local_port;
    int peer_port;
    // The value getsockopt reports for TCP_NODELAY on this descriptor.
    int nodelay;
};

// Tries each descriptor number from 0 to 1023 and keeps those for which all three queries succeed.
// A closed number or a plain file fails the first, and a listening socket fails getpeername
// because it has no peer. A socket with a higher number would not be found.
std::vector<open_socket_t> connected_sockets() {
    // sockaddr_storage is large enough for either family; ss_family says which structure it really
    // holds and so where the port is.
    auto const port_of = [](sockaddr_storage const& address) -> int {
        if (address.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
        }
        if (address.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
        }
        return -1;
    };
    std::vector<open_socket_t> found;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_storage own{};
        sockaddr_storage other{};
        // The kernel overwrites these sizes with the length it wrote, so they are set afresh for
        // each descriptor.
        socklen_t own_size = sizeof own;
        socklen_t other_size = sizeof other;
        int nodelay = -1;
        socklen_t size = sizeof nodelay;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &other_size) == 0 &&
            ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) == 0) {
            found.push_back({port_of(own), port_of(other), nodelay});
        }
    }
    return found;
}

TEST_F(socket_pair, both_ends_turn_nagle_off_so_a_small_frame_leaves_at_once) {
    // The listener's port tells the two ends apart: the client's socket has it as its peer port,
    // the accepted one as its local port. Sockets that have it on neither side are ignored.
    int const service = listener_.local_endpoint().port();
    int client_ends = 0;
    int service_ends = 0;
    for (auto const& socket : connected_sockets()) {
        if (socket.peer_port == service) {
            ++client_ends;
            EXPECT_EQ(socket.nodelay, 1) << "the end that connected";
        } else if (socket.local_port == service) {
            ++service_ends;
            EXPECT_EQ(socket.nodelay, 1) << "the end that was accepted";
        }
    }
    // Without these counts the test would pass when the scan found no socket at all, since the
    // checks in the loop would not run.
    EXPECT_EQ(client_ends, 1);
    EXPECT_EQ(service_ends, 1);
}

TEST_F(socket_pair, an_oversized_frame_is_refused_before_its_bytes_are_read) {
    // The length is little-endian, so the last byte is the highest: 0x40 times 2^24 is 1073741824.
    // No payload follows, so a reader that waited for it would report a timeout instead of the
    // limit.
    std::uint8_t const header[] = {0, 0, 0, 0x40};  // 1 GiB
    client_.send_all(header, sizeof header);
    EXPECT_THAT([&] { server_.receive_frame(65536); },
                testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(
                    "vexo: a frame of 1073741824 bytes exceeds the limit of 65536 bytes")));
}

TEST_F(socket_pair, a_frame_of_exactly_the_limit_arrives_and_one_byte_more_is_refused) {
    constexpr std::size_t limit = 1000;
    // A frame exactly as long as the limit must pass, which pins the comparison: 1000 is accepted
    // and 1001 is not.
    bytes_t const at_limit(limit, 0x5A);
    client_.send_frame(at_limit);
    auto const got = server_.receive_frame(limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, at_limit);

    // One byte over: refused on the header alone, with nothing allocated for
    // the payload and the payload's bytes left unread.
    client_.send_frame(bytes_t(limit + 1, 0x6B));
    {
        // Made after the frame is sent, so the allocation for the payload being sent is not
        // counted.
        encwire_test::alloc_counter_t counter;
        EXPECT_THAT([&] { server_.receive_frame(limit); },
                    testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(
                        "vexo: a frame of 1001 bytes exceeds the limit of 1000 bytes")));
        // Raising the error may allocate for its message, so the bound is on the largest single
        // allocation and not on there being none.
        EXPECT_LT(counter.largest(), limit);
    }
    // Raw reading still works after the refusal. The next byte being 0x6B, the first of the
    // payload, shows that the four header bytes were consumed and nothing after them.
    std::uint8_t first = 0;
    ASSERT_TRUE(server_.receive_exact(&first, 1));
    EXPECT_EQ(first, 0x6B);
}

TEST_F(socket_pair, a_frame_built_in_place_arrives_whole) {
    bytes_t frame;
    // Makes room for the header at the front of the buffer. The payload is appended behind it, and
    // the whole buffer then goes to send_frame_in_place.
    vexo::begin_frame(frame);
    frame.insert(frame.end(), {1, 2, 3});
    client_.send_frame_in_place(frame);
    // The buffer can be used for another frame, but it must be emptied and begun again first;
    // otherwise the old header and payload would still be in it.
    frame.clear();
    vexo::begin_frame(frame);
    client_.send_frame_in_place(frame);  // empty payload
    EXPECT_EQ(server_.receive_frame(10), bytes_t({1, 2, 3}));
    EXPECT_EQ(server_.receive_frame(10), bytes_t());

    // Two bytes cannot hold the four-byte header, so the buffer is refused as a bad argument and
    // not as a network failure.
    bytes_t no_room = {1, 2};
    EXPECT_THROW(client_.send_frame_in_place(no_room), std::invalid_argument);
}

// How a read that stops inside a frame leaves the stream: the next read is
// refused with out_of_step instead of taking payload bytes for a length.
void expect_out_of_step(vexo::connection_t& connection) {
    // Only network_error_t is handled here; an exception of another type goes on to the test
    // framework and fails the test. Callers must first have broken the stream, or the receive
    // waits for its timeout.
    try {
        connection.receive_frame(100);
        ADD_FAILURE() << "a frame read after a broken one was not refused";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), vexo::network_errc::out_of_step);
        EXPECT_STREQ(error.what(),
                     "vexo: cannot go on with this stream: the stream is out of step: a frame "
                     "read or sent stopped inside a frame");
    }
}

TEST_F(socket_pair, a_close_inside_a_frame_is_an_error) {
    // The header announces 10 bytes and only 3 follow, which gives the "3 of 10" in the message:
    // the count covers the payload, not the header.
    std::uint8_t const partial[] = {10, 0, 0, 0, 1, 2, 3};
    client_.send_all(partial, sizeof partial);
    client_.shutdown_send();
    try {
        server_.receive_frame(100);
        ADD_FAILURE() << "no error";
    } catch (vexo::network_error_t const& error) {
        EXPECT_STREQ(error.what(),
                     "vexo: receive failed after 3 of 10 bytes: the peer closed the connection "
                     "inside a frame");
        EXPECT_EQ(error.code(), vexo::network_errc::peer_closed);
        // Comparing an error code with std::errc asks for equivalence, so one code can match both
        // the library's own value and the portable condition.
        EXPECT_EQ(error.code(), std::errc::connection_aborted);
    }
    expect_out_of_step(server_);
}

TEST_F(socket_pair, a_timeout_between_frames_keeps_the_stream_in_step) {
    // Replaces the ten seconds of the fixture, so that the wait for a frame nobody sends is short.
    server_.set_receive_timeout(std::chrono::milliseconds(20));
    try {
        server_.receive_frame(100);
        ADD_FAILURE() << "no timeout";
    } catch (vexo::network_error_t const& error) {
        EXPECT_STREQ(error.what(), "vexo: receive failed: Connection timed out");
        EXPECT_EQ(error.code(), std::errc::timed_out);
    }
    // No byte of a frame had been read when the timeout struck, so the next four bytes are still a
    // length and this frame is read normally.
    client_.send_frame({4, 5});
    EXPECT_EQ(server_.receive_frame(100), bytes_t({4, 5}));
}

TEST_F(socket_pair, a_stop_inside_a_frame_puts_the_stream_out_of_step) {
    struct case_t {
        char const* name;
        bytes_t sent;  // the frame's start; the rest never comes
        std::size_t limit;
    };
    // The frames announce 3 bytes. The first case stops after two of the four length bytes, the
    // second after one of the three payload bytes, and the third is whole but longer than its
    // limit of 2.
    case_t const cases[] = {
        {"timeout inside the length", {3, 0}, 100},
        {"timeout inside the payload", {3, 0, 0, 0, 9}, 100},
        {"length above the limit", {3, 0, 0, 0, 9, 9, 9}, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves its stream unusable, so the next one cannot go on with the same pair.
        SetUp();  // a fresh pair
        server_.set_receive_timeout(std::chrono::milliseconds(20));
        // The client stays open after this, so in the first two cases the server runs into its
        // timeout and does not see a close.
        client_.send_all(c.sent.data(), c.sent.size());
        // Accepts any exception because the cases differ in type: the timeouts are network errors,
        // while the length above the limit is a parse error.
        EXPECT_ANY_THROW(server_.receive_frame(c.limit));
        expect_out_of_step(server_);
    }
}

// A receive timeout bounds a whole frame from its first byte: a peer that
// keeps each byte within it cannot stretch the frame past it.
TEST_F(socket_pair, a_frame_that_drips_in_times_out_from_its_first_byte) {
    // Ten bytes sent 60 ms apart take about 540 ms from first to last. Each gap is far below 300
    // ms, so a timeout restarted at every byte would never strike; one counted from the first byte
    // does.
    server_.set_receive_timeout(std::chrono::milliseconds(300));
    std::thread dripper([&] {
        std::uint8_t const frame[] = {6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
        for (std::uint8_t const& byte : frame) {
            client_.send_all(&byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    });
    auto const start = std::chrono::steady_clock::now();
    try {
        server_.receive_frame(100);
        ADD_FAILURE() << "a frame of 600 ms arrived within a 300 ms timeout";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    // The thread uses client_, and destroying a std::thread that is still joinable ends the
    // program, so it is joined before the test returns. The checks above are non-fatal and so do
    // not skip this.
    dripper.join();
}

TEST_F(socket_pair, a_send_to_a_peer_that_stops_reading_times_out_and_leaves_it_out_of_step) {
    std::size_t const huge = std::size_t{64} * 1024 * 1024;  // more than the socket buffers hold
    struct case_t {
        char const* name;
        std::function<void(vexo::connection_t&)> send;
    };
    // Both ways of sending a frame are checked, since each has to notice on its own that it
    // stopped partway.
    case_t const cases[] = {
        {"send_frame",
         [&](vexo::connection_t& connection) { connection.send_frame(bytes_t(huge, 7)); }},
        {"send_frame_in_place",
         [&](vexo::connection_t& connection) {
             bytes_t frame;
             vexo::begin_frame(frame);
             // The header's room from begin_frame stays at the front, so the size is the header
             // plus the payload; with huge alone the payload would be short by the header.
             frame.resize(vexo::frame_header_size + huge, 7);
             connection.send_frame_in_place(frame);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh pair
        client_.set_send_timeout(std::chrono::milliseconds(100));
        EXPECT_THAT([&] { c.send(client_); },
                    testing::ThrowsMessage<vexo::network_error_t>(
                        testing::StrEq("vexo: send failed: Connection timed out")));
        try {
            // Part of the large frame has already left, so the peer would take a new frame's bytes
            // for the rest of that payload. The send must therefore be refused.
            client_.send_frame({1});
            ADD_FAILURE() << "a frame sent after a broken one";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), vexo::network_errc::out_of_step);
        }
    }
}

// A send that fails before any byte of its frame left (here at once, on a
// stream shut for sending; a timeout on a full socket takes the same path)
// leaves the peer between frames: the next call fails for its own reason,
// not as out of step.
TEST_F(socket_pair, a_send_that_fails_before_its_first_byte_keeps_the_stream_in_step) {
    // From here on, a write fails with a broken pipe before any byte is taken.
    client_.shutdown_send();
    bytes_t in_place;
    std::function<void()> const sends[] = {
        [&] { client_.send_frame({1}); },
        [&] {
            // Filled anew for each call: four bytes for the header and one of payload.
            in_place.assign({0, 0, 0, 0, 1});
            client_.send_frame_in_place(in_place);
        },
    };
    // Each send is tried after a failure of the other kind and, in the second round, after one of
    // its own. If any failure marked the stream as broken, a later one would report out of step
    // instead of a broken pipe.
    for (int round = 0; round < 2; ++round) {
        for (auto const& send : sends) {
            // The loop variable is a reference into the array, so its address tells which entry is
            // running.
            SCOPED_TRACE(&send == &sends[0] ? "send_frame" : "send_frame_in_place");
            try {
                send();
                ADD_FAILURE() << "sent on a stream shut for sending";
            } catch (vexo::network_error_t const& error) {
                EXPECT_EQ(error.code(), std::errc::broken_pipe) << error.what();
            }
        }
    }
}

TEST(connection, every_call_on_a_connection_that_is_not_open_fails_at_once) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    // The listener never accepts. The connections are complete as soon as they are in its queue,
    // which is enough for this test.
    vexo::connection_t closed = sockets.connect(listener.local_endpoint());
    closed.close();
    vexo::connection_t moved_from = sockets.connect(listener.local_endpoint());
    // The open socket now belongs to taker, which lives to the end of the test; moved_from is left
    // without one.
    vexo::connection_t taker(std::move(moved_from));
    vexo::connection_t never_opened;
    struct state_t {
        char const* name;
        vexo::connection_t* connection;
    };
    // Shared by the calls below, which use its size at the time they run: 4 at first, and 5 once
    // send_frame_in_place has refilled it.
    bytes_t buffer(4);
    // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from connection does is the point
    for (auto const& state : {state_t{"closed", &closed}, state_t{"moved from", &moved_from},
                              state_t{"default-made", &never_opened}}) {
        vexo::connection_t& connection = *state.connection;
        // A timeout would be waited out whole if the call reached poll(2).
        connection.set_receive_timeout(std::chrono::seconds(10));
        connection.set_send_timeout(std::chrono::seconds(10));
        struct call_t {
            char const* name;
            std::function<void()> call;
        };
        call_t const calls[] = {
            {"receive_frame", [&] { connection.receive_frame(100); }},
            {"receive_exact", [&] { connection.receive_exact(buffer.data(), buffer.size()); }},
            {"send_frame", [&] { connection.send_frame({1}); }},
            {"send_all", [&] { connection.send_all(buffer.data(), buffer.size()); }},
            {"send_frame_in_place",
             [&] {
                 // Long enough for a header and one byte, so the call cannot be refused for lack
                 // of room and has to report the missing connection.
                 buffer.assign(5, 0);
                 connection.send_frame_in_place(buffer);
             }},
            {"read_some", [&] { connection.read_some(buffer.data(), buffer.size()); }},
            {"write_some", [&] { connection.write_some(buffer.data(), buffer.size()); }},
        };
        for (auto const& c : calls) {
            SCOPED_TRACE(std::string(state.name) + ": " + c.name);
            auto const start = std::chrono::steady_clock::now();
            try {
                c.call();
                ADD_FAILURE() << "no error";
            } catch (vexo::network_error_t const& error) {
                EXPECT_EQ(error.code(), std::errc::not_connected) << error.what();
            }
            // Well below the ten-second timeouts set above, so a call that waited for one of them
            // is caught.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        }
    }
}

TEST(deadline_after, a_timeout_past_what_the_clock_holds_is_no_deadline) {
    using std::chrono::milliseconds;
    // Zero stands for no limit, so it gives no deadline rather than one that has already passed.
    EXPECT_FALSE(vexo::deadline_after(milliseconds(0)));
    EXPECT_FALSE(vexo::deadline_after(milliseconds::max()));
    // This duration fits in the clock's range by itself, but no longer once the current time is
    // added to it.
    EXPECT_FALSE(vexo::deadline_after(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max())));
    // Taken before the call, so the deadline can be no earlier than an hour after it. The extra
    // minute below allows for a slow run between the two readings of the clock.
    auto const start = std::chrono::steady_clock::now();
    auto const in_an_hour = vexo::deadline_after(std::chrono::hours(1));
    ASSERT_TRUE(in_an_hour);
    EXPECT_GE(*in_an_hour, start + std::chrono::hours(1));
    EXPECT_LT(*in_an_hour, start + std::chrono::hours(1) + std::chrono::minutes(1));
}

// milliseconds::max() is "forever", not a deadline that wrapped into the past.
TEST_F(socket_pair, timeouts_longer_than_the_clock_holds_wait) {
    using std::chrono::milliseconds;
    server_.set_receive_timeout(milliseconds::max());
    server_.set_send_timeout(milliseconds::max());
    // The receive timeout, the send timeout and the deadline are all set, so a wrong conversion in
    // any of them would make a call below fail.
    server_.set_deadline(vexo::deadline_after(milliseconds::max()));
    std::thread late([this] {
        // The delay makes the receive start with nothing to read, so it really has to wait; a
        // limit already in the past would end it before the frame came.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client_.send_frame({1, 2, 3});
    });
    EXPECT_EQ(server_.receive_frame(10), bytes_t({1, 2, 3}));
    late.join();
    server_.send_frame({4});
    EXPECT_EQ(client_.receive_frame(10), bytes_t({4}));
    // Connecting takes its timeout as an argument, a separate path from the setters above. Nobody
    // accepts this connection; the listener's queue completes it.
    vexo::connection_t another = sockets_.connect(listener_.local_endpoint(), milliseconds::max());
    EXPECT_TRUE(another.is_open());
}

// A timed accept waits on a non-blocking socket: the connection it gives
// must block again, or a receive without a timeout fails with EAGAIN.
TEST(socket_layer, a_connection_from_a_timed_accept_blocks_again) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    listener.set_accept_timeout(std::chrono::seconds(10));
    vexo::connection_t client = sockets.connect(listener.local_endpoint());
    vexo::connection_t server = listener.accept();
    std::thread late([&client] {
        // If the frame were already there, a non-blocking socket would pass too. The delay makes
        // the read begin on an empty stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.send_frame({7});
    });
    EXPECT_EQ(server.receive_frame(10), bytes_t({7}));  // no timeout: a blocking read
    late.join();
}

// With a timeout the socket is written without blocking, so the kernel takes
// a large frame in parts: every part must go.
TEST_F(socket_pair, a_frame_taken_in_short_writes_arrives_whole) {
    client_.set_send_timeout(std::chrono::seconds(10));
    bytes_t payload(std::size_t{8} * 1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats every 256: byte 36 is 252 and byte 37
        // is 259 cut to 3. A part that was lost, repeated or moved by anything but a multiple of
        // 256 shows up in the comparison.
        payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    // Sent from another thread because the payload can be larger than the socket buffers; in one
    // thread, the send would wait for a reader that never starts.
    std::thread sender([&] { client_.send_frame(payload); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the buffers fill
    auto const got = server_.receive_frame(payload.size());
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == payload);
}

TEST_F(socket_pair, a_deadline_bounds_every_call_whatever_the_timeouts) {
    server_.set_receive_timeout(std::chrono::seconds(10));
    // The deadline comes long before the ten-second timeout, so the two-second bound below tells
    // which of them ended the wait.
    server_.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { server_.receive_frame(100); },
                testing::ThrowsMessage<vexo::network_error_t>(
                    testing::StrEq("vexo: receive failed: Connection timed out")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A deadline is a fixed point in time and stays passed. Without removing it, the receive below
    // would fail even though its frame is there.
    server_.set_deadline(std::nullopt);
    client_.send_frame({4});
    EXPECT_EQ(server_.receive_frame(100), bytes_t({4}));
}

TEST_F(socket_pair, a_negative_timeout_is_refused) {
    // A negative value is an error of the caller, unlike zero or a huge value, and is refused when
    // it is set, not when a call later waits.
    EXPECT_THROW(server_.set_receive_timeout(std::chrono::milliseconds(-1)), std::invalid_argument);
    EXPECT_THROW(server_.set_send_timeout(std::chrono::milliseconds(-1)), std::invalid_argument);
    EXPECT_THROW(sockets_.connect(listener_.local_endpoint(), std::chrono::milliseconds(-1)),
                 std::invalid_argument);
    EXPECT_THROW(listener_.set_accept_timeout(std::chrono::milliseconds(-1)),
                 std::invalid_argument);
}

TEST_F(socket_pair, accepting_allocates_nothing) {
    // Connected before the counter exists, so only what accept allocates is counted. The fixture
    // has already accepted its own connection, so this is the one waiting in the queue.
    vexo::connection_t second = sockets_.connect(listener_.local_endpoint());
    encwire_test::alloc_counter_t counter;
    vexo::connection_t accepted = listener_.accept();
    EXPECT_EQ(counter.allocations(), 0U);
    EXPECT_TRUE(accepted.is_open());
}

TEST_F(socket_pair, peers_see_each_others_address) {
    EXPECT_EQ(client_.peer(), listener_.local_endpoint());
    // Only the address is compared, because the kernel picks the client's port when it connects.
    EXPECT_EQ(server_.peer().address(), any_loopback_port.address());
}

TEST(socket_layer, a_taken_port_is_reported_with_the_endpoint) {
    vexo::socket_layer_t sockets;
    // Kept in a named variable so that it holds the port for the whole test; the attempts below
    // fail only while it listens.
    vexo::listener_t const first = sockets.listen(any_loopback_port);
    vexo::endpoint_t const taken = first.local_endpoint();
    EXPECT_THAT(
        [&] { sockets.listen(taken); },
        testing::ThrowsMessage<vexo::network_error_t>(testing::StrEq(
            "vexo: cannot listen on " + vexo::to_string(taken) + ": Address already in use")));
    // The matcher above checks the text alone, so the call is made again to look at the error
    // code.
    try {
        sockets.listen(taken);
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use);
    }
}

TEST(socket_layer, a_refused_connection_is_reported_with_the_endpoint) {
    vexo::socket_layer_t sockets;
    vexo::endpoint_t closed;
    {
        // A port that was free a moment ago, and is closed again now.
        closed = sockets.listen(any_loopback_port).local_endpoint();
    }
    EXPECT_THAT(
        [&] { sockets.connect(closed); },
        testing::ThrowsMessage<vexo::network_error_t>(testing::StrEq(
            "vexo: cannot connect to " + vexo::to_string(closed) + ": Connection refused")));
    try {
        sockets.connect(closed);
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused);
    }
}

// A listener whose queue is full drops the next connection's SYN: only the
// timeout ends the wait.
TEST(socket_layer, connect_times_out_against_a_full_listener) {
    vexo::socket_layer_t sockets;
    // Even with a backlog of 0 the kernel may queue a connection or so, which is why the test
    // fills the queue in a loop and does not expect the first connect to time out.
    vexo::listener_t listener = sockets.listen(any_loopback_port, 0);
    // Holds the connections open while the loop runs.
    std::vector<vexo::connection_t> queued;
    auto const start = std::chrono::steady_clock::now();
    try {
        for (int i = 0; i < 16; ++i) {
            queued.push_back(
                sockets.connect(listener.local_endpoint(), std::chrono::milliseconds(200)));
        }
        ADD_FAILURE() << "16 connections queued behind a backlog of 0";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
    }
    // Connects that fit in the queue finish at once over loopback, and the first that does not
    // ends the loop after 200 ms, so three seconds leaves ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A connect started without waiting: finish() never blocks, gives the
// connection once it is made (a blocking one, as connect's), says nothing
// while the SYN waits in a full listener's queue, and reports a refusal.
TEST(pending_connection, finish_never_waits_and_gives_the_connection_or_the_failure) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    // Computed anew at each call, so every wait gets its own ten seconds.
    auto const deadline = [] { return vexo::deadline_after(std::chrono::seconds(10)); };
    {
        SCOPED_TRACE("to a listener");
        vexo::pending_connection_t pending = sockets.start_connect(listener.local_endpoint());
        EXPECT_EQ(pending.peer(), listener.local_endpoint());
        std::optional<vexo::connection_t> made;
        // An empty result means the connect is still under way. The socket becomes writable when
        // it is decided, so the loop waits for that and asks again, without spinning.
        while (!(made = pending.finish())) {
            ASSERT_TRUE(
                vexo::wait_ready(pending.descriptor(), vexo::readiness_t::writable, deadline()));
        }
        EXPECT_EQ(pending.descriptor(), -1) << "the socket is the connection's now";
        // The socket can be handed over only once; a further finish() reports that nothing is
        // connected.
        EXPECT_THAT(
            [&] { pending.finish(); },
            testing::Throws<vexo::network_error_t>(testing::Property(
                &vexo::network_error_t::code, std::make_error_code(std::errc::not_connected))));
        vexo::connection_t server = listener.accept();
        std::thread late([&server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server.send_frame({7});
        });
        EXPECT_EQ(made->receive_frame(10), bytes_t({7}));  // no timeout: a blocking read
        late.join();
    }
    {
        SCOPED_TRACE("to a port where nothing listens");
        vexo::endpoint_t closed;
        { closed = sockets.listen(any_loopback_port).local_endpoint(); }
        std::string const refused =
            "vexo: cannot connect to " + vexo::to_string(closed) + ": Connection refused";
        try {
            // Starting the connect is inside the try block as well, so a refusal reported at once
            // is checked just like one reported by finish().
            vexo::pending_connection_t pending = sockets.start_connect(closed);
            while (!pending.finish()) {
                ASSERT_TRUE(vexo::wait_ready(pending.descriptor(), vexo::readiness_t::writable,
                                             deadline()));
            }
            ADD_FAILURE() << "connected";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::connection_refused);
            EXPECT_EQ(error.what(), refused);
        }
    }
    {
        SCOPED_TRACE("to a full listener");
        vexo::listener_t full = sockets.listen(any_loopback_port, 0);
        // Keeps the earlier attempts alive so that they go on occupying the queue.
        std::vector<vexo::pending_connection_t> queued;
        bool waiting = false;
        for (int i = 0; i < 16 && !waiting; ++i) {
            queued.push_back(sockets.start_connect(full.local_endpoint()));
            auto const start = std::chrono::steady_clock::now();
            // Not writable within 100 ms means that this attempt got no answer and the queue is
            // full, which ends the loop with that attempt last in the vector.
            waiting = !vexo::wait_ready(queued.back().descriptor(), vexo::readiness_t::writable,
                                        start + std::chrono::milliseconds(100));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        }
        ASSERT_TRUE(waiting) << "16 connections made behind a backlog of 0";
        auto const start = std::chrono::steady_clock::now();
        // The connect is neither made nor failed, so the answer is empty; an error here would make
        // a caller give up too early.
        EXPECT_FALSE(queued.back().finish().has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

// read_some and write_some on a blocking connection: each returns at once,
// with bytes, nothing (it would block), the end of the stream or the
// failure; a write to a peer that has gone raises, without SIGPIPE.
TEST_F(socket_pair, read_some_and_write_some_never_block) {
    std::uint8_t buffer[16] = {};
    auto const soon = [] { return vexo::deadline_after(std::chrono::seconds(10)); };
    // Runs the call, checks that it took less than a second and passes its result on.
    auto const quick = [](auto&& call) {
        auto const start = std::chrono::steady_clock::now();
        auto result = call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        return result;
    };
    // Nothing has been sent yet, so the answer is an empty optional. That differs from 0, which
    // means the end of the stream.
    EXPECT_EQ(quick([&] { return client_.read_some(buffer, sizeof buffer); }), std::nullopt);

    std::uint8_t const sent[] = {1, 2, 3};
    EXPECT_EQ(server_.write_some(sent, sizeof sent), sizeof sent);
    ASSERT_TRUE(vexo::wait_ready(client_.descriptor(), vexo::readiness_t::readable, soon()));
    EXPECT_EQ(client_.read_some(buffer, sizeof buffer), sizeof sent);
    EXPECT_EQ(bytes_t(buffer, buffer + 3), bytes_t({1, 2, 3}));

    // The peer does not read: the buffers fill, and the write says so.
    bytes_t const block(std::size_t{1} << 20, 0x42);
    std::size_t written = 0;
    std::optional<std::size_t> moved;
    // Writes blocks of 1 MiB until one takes nothing, which gives an empty optional and ends the
    // loop. The limit of 1000 rounds keeps a write that always succeeds from running forever.
    for (int i = 0; i < 1000 &&
                    (moved = quick([&] { return client_.write_some(block.data(), block.size()); }));
         ++i) {
        written += *moved;
    }
    // After the last round moved still holds a count if the buffers never filled, so this tells
    // the two ways out of the loop apart.
    ASSERT_EQ(moved, std::nullopt) << written << " bytes taken and no end";
    EXPECT_FALSE(
        vexo::wait_ready(client_.descriptor(), vexo::readiness_t::writable,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

    // The peer goes: end of stream for a reader, a failure for a writer.
    server_.close();
    ASSERT_TRUE(vexo::wait_ready(client_.descriptor(), vexo::readiness_t::readable, soon()));
    try {
        std::optional<std::size_t> got;
        // The work is in the condition: it writes until the call raises, as it should, or returns
        // nothing, which goes on to the failure below.
        while ((got = client_.write_some(block.data(), block.size()))) {
        }
        ADD_FAILURE() << "a closed peer still takes bytes";
    } catch (vexo::network_error_t const& error) {
        // Which of the two comes depends on whether the write is the first to meet the reset or
        // comes after it was already reported, so both are accepted.
        EXPECT_TRUE(error.code() == std::errc::connection_reset ||
                    error.code() == std::errc::broken_pipe)
            << error.what();
    }
    // A new connection is needed to see an orderly end: nothing was written on it, so the close
    // leaves no unread bytes that would turn it into a reset.
    vexo::connection_t quiet_peer_left = sockets_.connect(listener_.local_endpoint());
    listener_.accept().close();
    ASSERT_TRUE(
        vexo::wait_ready(quiet_peer_left.descriptor(), vexo::readiness_t::readable, soon()));
    EXPECT_EQ(quiet_peer_left.read_some(buffer, sizeof buffer), 0U);
}

TEST(wait_ready, gives_up_at_its_deadline) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    vexo::connection_t client = sockets.connect(listener.local_endpoint());
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vexo::wait_ready(client.descriptor(), vexo::readiness_t::readable,
                                  start + std::chrono::milliseconds(50)));
    // The wait must not end before its deadline either.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // By now start has passed, so this has to answer without waiting.
    EXPECT_FALSE(vexo::wait_ready(client.descriptor(), vexo::readiness_t::readable, start))
        << "a deadline in the past";
    // Without a deadline this could wait forever, but a connection whose send buffer is empty is
    // writable at once.
    EXPECT_TRUE(vexo::wait_ready(client.descriptor(), vexo::readiness_t::writable, std::nullopt));
}

TEST(socket_layer, accept_times_out) {
    vexo::socket_layer_t sockets;
    vexo::listener_t listener = sockets.listen(any_loopback_port);
    // Nobody connects in this test, so the timeout is the only thing that can end the accept.
    listener.set_accept_timeout(std::chrono::milliseconds(20));
    EXPECT_THAT([&] { listener.accept(); },
                testing::ThrowsMessage<vexo::network_error_t>(
                    testing::StrEq("vexo: accept failed: Connection timed out")));
}

}  // namespace
