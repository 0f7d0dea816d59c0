#include <encwire/client.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/alloc_sweep.hpp"
#include "support/expect_throw.hpp"
#include "support/frames.hpp"

namespace {

using namespace std::chrono_literals;
using vexo::bytes_t;

encwire::sample_headers_t some_headers() {
    encwire::sample_headers_t headers;
    headers.header_1 = {1, 2, 3, 4};
    headers.header_3 = {0xFF};
    return headers;
}

using encwire_test::frames_in;

TEST(protocol, replies_written_read_back) {
    bytes_t stream;
    encwire::append_reply(stream, some_headers());
    encwire::append_rejection(stream, "bad encwire::profile_t value 7");
    auto const frames = frames_in(stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], 0);
    EXPECT_EQ(frames[1][0], 1);

    auto const accepted = encwire::parse_reply(frames[0].data(), frames[0].size());
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(accepted.headers, some_headers());
    auto const rejected = encwire::parse_reply(frames[1].data(), frames[1].size());
    EXPECT_FALSE(rejected.accepted);
    EXPECT_EQ(rejected.rejection, "bad encwire::profile_t value 7");
}

TEST(protocol, a_reply_over_the_limit_is_refused_and_leaves_the_output_as_it_was) {
    // Payload = status byte + body; the body of headers is three 4-byte
    // lengths and the bytes.
    auto headers_of_payload = [](std::size_t payload) {
        encwire::sample_headers_t headers;
        headers.header_1.assign(payload - 1 - 12, 0x42);
        return headers;
    };
    struct case_t {
        char const* name;
        std::function<void(bytes_t&)> append;
        bool fits;
    };
    std::string const text_at_limit(encwire::reply_limit - 1, 'x');
    std::string const text_over(encwire::reply_limit, 'x');
    auto const headers_at_limit = headers_of_payload(encwire::reply_limit);
    auto const headers_over = headers_of_payload(encwire::reply_limit + 1);
    case_t const cases[] = {
        {"rejection at the limit",
         [&](bytes_t& out) { encwire::append_rejection(out, text_at_limit); }, true},
        {"rejection one byte over",
         [&](bytes_t& out) { encwire::append_rejection(out, text_over); }, false},
        {"headers at the limit",
         [&](bytes_t& out) { encwire::append_reply(out, headers_at_limit); }, true},
        {"headers one byte over", [&](bytes_t& out) { encwire::append_reply(out, headers_over); },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t out;
        encwire::append_rejection(out, "an earlier reply");
        bytes_t const before = out;
        if (c.fits) {
            c.append(out);
            auto const frames = frames_in(out);
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[1].size(), encwire::reply_limit);
        } else {
            EXPECT_TRUE(encwire_test::throws_with<std::length_error>(
                [&] { c.append(out); },
                "encwire: a reply of 16777217 bytes exceeds the limit of "
                "16777216 bytes"));
            EXPECT_EQ(out, before);
        }
    }
}

TEST(protocol, a_reply_that_fails_to_be_written_leaves_the_output_as_it_was) {
    bytes_t earlier;
    encwire::append_rejection(earlier, "an earlier reply");
    for (bool const rejection : {false, true}) {
        SCOPED_TRACE(rejection ? "rejection" : "headers");
        std::size_t const points = encwire_test::sweep_allocation_failures(
            [&] {
                bytes_t out = earlier;
                out.shrink_to_fit();  // so that appending must allocate
                return out;
            },
            [&](bytes_t& out) {
                if (rejection) {
                    encwire::append_rejection(out, "bad encwire::profile_t value 7");
                } else {
                    encwire::append_reply(out, some_headers());
                }
            },
            [&](bytes_t const& out, bool threw) {
                if (threw) {
                    EXPECT_EQ(out, earlier);
                } else {
                    EXPECT_EQ(frames_in(out).size(), 2u);
                }
            });
        EXPECT_GT(points, 0u);
    }
}

TEST(protocol, a_reply_that_is_none_is_a_parse_error) {
    struct case_t {
        char const* name;
        bytes_t payload;
        char const* message;
    };
    case_t const cases[] = {
        {"empty", {}, "encwire: an empty reply, without its status byte"},
        {"status 2", {2, 0, 0, 0, 0}, "encwire: a reply with status 2, not 0 (ok) or 1 (rejected)"},
        {"status 255", {255}, "encwire: a reply with status 255, not 0 (ok) or 1 (rejected)"},
        {"headers cut short",
         {0, 5, 0, 0, 0, 1},
         "encwire: a reply's headers: vexo::decode: byte string length 5 at offset 0 exceeds the "
         "1 byte left"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(encwire_test::throws_with<vexo::parse_error_t>(
            [&] { encwire::parse_reply(c.payload.data(), c.payload.size()); }, c.message));
    }
}

// A service on loopback that, on each connection in turn, reads one request,
// does the next of `behaviours` (the last for every later connection), and
// waits for the client to go.
class fake_service_t {
  public:
    using behave_t = std::function<void(vexo::connection_t&)>;

    explicit fake_service_t(behave_t behave)
        : fake_service_t(std::vector<behave_t>{std::move(behave)}) {}
    explicit fake_service_t(std::vector<behave_t> behaviours)
        : listener_(sockets_.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0))),
          thread_([this, behaviours = std::move(behaviours)] {
              listener_.set_accept_timeout(10s);
              for (std::size_t i = 0; !stopping_; ++i) {
                  try {
                      vexo::connection_t connection = listener_.accept();
                      if (stopping_) {
                          return;
                      }
                      connection.set_receive_timeout(10s);
                      if (connection.receive_frame(encwire::request_limit)) {
                          behaviours[std::min(i, behaviours.size() - 1)](connection);
                      }
                      // Wait for the client to go, so that nothing is cut short.
                      connection.receive_frame(encwire::request_limit);
                  } catch (std::exception const&) {
                      // The client gave up first, or none came.
                  }
              }
          }) {}
    fake_service_t(fake_service_t const&) = delete;
    fake_service_t& operator=(fake_service_t const&) = delete;
    ~fake_service_t() {
        stopping_ = true;
        try {
            sockets_.connect(endpoint(), 1s);  // wakes the accept
        } catch (std::exception const&) {
            // It had given up waiting.
        }
        thread_.join();
    }

    vexo::endpoint_t endpoint() const { return listener_.local_endpoint(); }

  private:
    vexo::socket_layer_t sockets_;
    vexo::listener_t listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void send_raw(vexo::connection_t& connection, bytes_t const& bytes) {
    connection.send_all(bytes.data(), bytes.size());
}

TEST(client, reads_the_headers_or_the_rejection) {
    for (bool const accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        fake_service_t service([accept](vexo::connection_t& connection) {
            bytes_t reply;
            if (accept) {
                encwire::append_reply(reply, some_headers());
            } else {
                encwire::append_rejection(reply, "no");
            }
            send_raw(connection, reply);
        });
        encwire::client_t client({service.endpoint()}, 5s);
        EXPECT_EQ(client.peer(), service.endpoint());
        auto const reply = client.request(encwire::session_params_t());
        EXPECT_EQ(reply.accepted, accept);
        EXPECT_EQ(reply.headers, accept ? some_headers() : encwire::sample_headers_t());
        EXPECT_EQ(reply.rejection, accept ? "" : "no");
    }
}

TEST(client, a_service_that_breaks_the_protocol_is_a_protocol_error) {
    struct case_t {
        char const* name;
        bytes_t sent;  // by the service, after the request
        char const* message;
    };
    case_t const cases[] = {
        {"closes without a reply",
         {},
         "encwire: the service closed the connection without a reply"},
        {"closes inside its reply",
         {9, 0, 0, 0, 0},
         "encwire: the service closed the connection inside its reply"},
        {"status 2",
         {1, 0, 0, 0, 2},
         "encwire: the service's reply: a reply with status 2, not 0 (ok) or 1 (rejected)"},
        {"an empty reply",
         {0, 0, 0, 0},
         "encwire: the service's reply: an empty reply, without its status byte"},
        {"a reply above the limit",
         {1, 0, 0, 1},
         "encwire: the service's reply: vexo: a frame of 16777217 bytes exceeds the limit of "
         "16777216 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_service_t service([&c](vexo::connection_t& connection) {
            if (!c.sent.empty()) {
                send_raw(connection, c.sent);
            }
            connection.shutdown_send();
        });
        encwire::client_t client({service.endpoint()}, 5s);
        EXPECT_TRUE(encwire_test::throws_with<encwire::protocol_error_t>(
            [&] { client.request(encwire::session_params_t()); }, c.message));
    }
}

// After a failed request the next one gets its own reply: the client
// connects again, except after a whole reply that does not parse, which
// leaves the stream in step and the connection kept.
TEST(client, after_a_failed_request_the_next_is_answered) {
    bytes_t good;
    encwire::append_reply(good, some_headers());
    struct case_t {
        char const* name;
        bytes_t sent;  // by the service after the first request
        bool kept;     // the second request comes on the same connection
    };
    case_t const cases[] = {
        {"closed without a reply", {}, false},
        {"closed inside its reply", {9, 0, 0, 0, 0}, false},
        {"a reply above the limit", {1, 0, 0, 1}, false},
        {"a whole reply that does not parse", {1, 0, 0, 0, 2}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fake_service_t::behave_t> behaviours;
        if (c.kept) {
            behaviours.emplace_back([&](vexo::connection_t& connection) {
                send_raw(connection, c.sent);
                if (connection.receive_frame(encwire::request_limit)) {
                    send_raw(connection, good);
                }
            });
            behaviours.emplace_back([](vexo::connection_t&) {});  // a new connection: no reply
        } else {
            behaviours.emplace_back([&](vexo::connection_t& connection) {
                if (!c.sent.empty()) {
                    send_raw(connection, c.sent);
                }
                connection.shutdown_send();
            });
            behaviours.emplace_back(
                [&](vexo::connection_t& connection) { send_raw(connection, good); });
        }
        fake_service_t service(std::move(behaviours));
        encwire::client_t client({service.endpoint()}, 2s);
        EXPECT_THROW(client.request(encwire::session_params_t()), encwire::protocol_error_t);
        auto const reply = client.request(encwire::session_params_t());
        EXPECT_TRUE(reply.accepted);
        EXPECT_EQ(reply.headers, some_headers());
    }
}

// A request that fails for want of memory is a failure like any other: the
// next request is answered, on the same connection or a new one.
TEST(client, after_an_allocation_failure_the_next_request_is_answered) {
    bytes_t good;
    encwire::append_reply(good, some_headers());
    fake_service_t service([&](vexo::connection_t& connection) {
        do {
            send_raw(connection, good);
        } while (connection.receive_frame(encwire::request_limit));
    });
    std::size_t const points = encwire_test::sweep_allocation_failures(
        [&] { return encwire::client_t({service.endpoint()}, 5s); },
        [](encwire::client_t& client) { client.request(encwire::session_params_t()); },
        [](encwire::client_t& client, bool) {
            auto const reply = client.request(encwire::session_params_t());
            EXPECT_TRUE(reply.accepted);
            EXPECT_EQ(reply.headers, some_headers());
        });
    EXPECT_GT(points, 0u);
}

// A connection made again after a failure is held to the request's timeout:
// a listener whose queue is full drops the SYN, so only the deadline ends it.
TEST(client, connecting_again_is_held_to_the_requests_timeout) {
    vexo::socket_layer_t sockets;
    vexo::listener_t full = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0), 0);
    encwire::client_t client({full.local_endpoint()}, 300ms);  // queued, never accepted
    EXPECT_THROW(client.request(encwire::session_params_t()), vexo::network_error_t);
    std::vector<vexo::connection_t> queued;
    try {
        for (int i = 0; i < 16; ++i) {
            queued.push_back(sockets.connect(full.local_endpoint(), 100ms));
        }
    } catch (vexo::network_error_t const&) {
        // the queue is full
    }
    auto const start = std::chrono::steady_clock::now();
    try {
        client.request(encwire::session_params_t());
        ADD_FAILURE() << "connected to a full listener";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(client, a_reply_that_does_not_come_whole_in_time_times_out) {
    struct case_t {
        char const* name;
        bool drip;
        bool set_later;  // set_timeout on a client made to wait forever
    };
    for (auto const& c : {case_t{"nothing", false, false}, case_t{"a byte at a time", true, false},
                          case_t{"nothing, the timeout set after connecting", false, true}}) {
        SCOPED_TRACE(c.name);
        bool const drip = c.drip;
        fake_service_t service([drip](vexo::connection_t& connection) {
            bytes_t reply;
            encwire::append_reply(reply, some_headers());
            for (std::size_t i = 0; drip && i < reply.size(); ++i) {
                connection.send_all(&reply[i], 1);
                std::this_thread::sleep_for(50ms);
            }
        });
        encwire::client_t client({service.endpoint()}, c.set_later ? 0ms : 300ms);
        if (c.set_later) {
            client.set_timeout(300ms);
        }
        auto const start = std::chrono::steady_clock::now();
        try {
            client.request(encwire::session_params_t());
            ADD_FAILURE() << "no timeout";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

// Addresses that fail slowly share the one timeout: a listener whose queue
// is full drops the SYN, so only the deadline ends each attempt.
TEST(client, the_attempts_over_every_address_share_one_deadline) {
    vexo::socket_layer_t sockets;
    std::vector<vexo::listener_t> full;
    std::vector<vexo::connection_t> queued;
    std::vector<vexo::endpoint_t> candidates;
    for (int i = 0; i < 3; ++i) {
        full.push_back(sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0), 0));
        try {
            for (int j = 0; j < 16; ++j) {
                queued.push_back(sockets.connect(full.back().local_endpoint(), 100ms));
            }
        } catch (vexo::network_error_t const&) {
            // the queue is full
        }
        candidates.push_back(full.back().local_endpoint());
    }
    auto const start = std::chrono::steady_clock::now();
    try {
        encwire::client_t client(candidates, 300ms);
        ADD_FAILURE() << "connected to a full listener";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms) << "each address had its own 300 ms";
}

TEST(client, tries_each_address_in_turn) {
    vexo::socket_layer_t sockets;
    vexo::endpoint_t closed;
    { closed = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0)).local_endpoint(); }
    fake_service_t service([](vexo::connection_t& connection) {
        bytes_t reply;
        encwire::append_reply(reply, some_headers());
        send_raw(connection, reply);
    });
    encwire::client_t client({closed, service.endpoint()}, 5s);
    EXPECT_EQ(client.peer(), service.endpoint());
    EXPECT_TRUE(client.request(encwire::session_params_t()).accepted);

    EXPECT_THROW(encwire::client_t({closed}, 5s), vexo::network_error_t);
    EXPECT_THROW(encwire::client_t(std::vector<vexo::endpoint_t>{}, 5s), vexo::network_error_t);
    EXPECT_THROW(encwire::client_t("localhost:0x50", 5s), vexo::parse_error_t);
}

}  // namespace
