// encwire::client_t against peers on loopback: its retries against a
// scripted peer (what is tried again, what never is, and how the waits and
// the deadline bound it); then a request and its reply against a fake
// service: the headers or the rejection, a service that breaks the
// protocol, the request after a failed one, the timeouts and the
// addresses tried in turn.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/alloc_control.hpp"
#include "support/alloc_sweep.hpp"
#include "support/frames.hpp"

namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using behave_t = std::function<void(vexo::connection_t&)>;
using encwire_test::framed;
using encwire_test::reply_message;

encwire::sample_headers_t some_headers() {
    encwire::sample_headers_t headers;
    headers.header_1 = {1, 2, 3, 4};
    headers.header_3 = {0xFF};
    return headers;
}

// Takes what the client sends until it goes.
void until_the_client_goes(vexo::connection_t& connection) {
    try {
        while (connection.receive_frame(encwire::request_limit)) {
        }
    } catch (std::exception const&) {
        // It went inside a frame, or not at all within the receive timeout.
    }
}

void serve(vexo::connection_t& connection) {
    while (connection.receive_frame(encwire::request_limit)) {
        bytes_t reply;
        encwire::append_reply(reply, some_headers());
        connection.send_all(reply.data(), reply.size());
    }
}

// Reads one request, then sends `bytes` (a reply, or a part of one) and
// closes: a clean end of stream.
behave_t answer_then_close(bytes_t bytes) {
    return [bytes = std::move(bytes)](vexo::connection_t& connection) {
        if (connection.receive_frame(encwire::request_limit) && !bytes.empty()) {
            connection.send_all(bytes.data(), bytes.size());
        }
    };
}

// Reads one request and answers `bytes`, then waits for the client to go.
behave_t answer(bytes_t bytes) {
    return [bytes = std::move(bytes)](vexo::connection_t& connection) {
        if (connection.receive_frame(encwire::request_limit)) {
            connection.send_all(bytes.data(), bytes.size());
        }
        until_the_client_goes(connection);
    };
}

// Answers each request "busy", as a full service does, on the connection it
// came on; after `busy` of them serves.
behave_t busy_then_serve(std::size_t busy) {
    return [busy](vexo::connection_t& connection) {
        for (std::size_t i = 0; i < busy; ++i) {
            if (!connection.receive_frame(encwire::request_limit)) {
                return;
            }
            bytes_t reply;
            encwire::append_busy(reply);
            connection.send_all(reply.data(), reply.size());
        }
        serve(connection);
    };
}

// Takes the request's first byte only and closes: the rest, unread, makes
// the kernel reset the connection.
void reset_after_the_request(vexo::connection_t& connection) {
    std::uint8_t first = 0;
    connection.receive_exact(&first, 1);
}

// Reads the request and never answers.
void silent(vexo::connection_t& connection) {
    until_the_client_goes(connection);
}

// A listener on loopback whose n-th connection gets behaviours[n], the
// last behaviour every later one; `handled()` counts the connections done.
class scripted_peer_t {
  public:
    explicit scripted_peer_t(std::vector<behave_t> behaviours)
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
                      behaviours[std::min(i, behaviours.size() - 1)](connection);
                  } catch (std::exception const&) {
                      // The client gave up first, or none came.
                  }
                  ++handled_;
              }
          }) {}
    scripted_peer_t(scripted_peer_t const&) = delete;
    scripted_peer_t& operator=(scripted_peer_t const&) = delete;
    ~scripted_peer_t() {
        stopping_ = true;
        try {
            sockets_.connect(endpoint(), 1s);  // wakes the accept
        } catch (std::exception const&) {
            // It had given up waiting.
        }
        thread_.join();
    }

    vexo::endpoint_t endpoint() const { return listener_.local_endpoint(); }
    std::size_t handled() const { return handled_; }

  private:
    vexo::socket_layer_t sockets_;
    vexo::listener_t listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> handled_{0};
    std::thread thread_;
};

// The reply of a service that could not read the request.
bytes_t refusal(encwire::reply_status_t status, std::string const& text) {
    bytes_t frame;
    encwire::append_refusal(frame, encwire::request_error_t(status, false, text));
    return frame;
}

encwire::retry_policy_t fixed_policy(unsigned int attempts, std::chrono::milliseconds initial,
                                     std::chrono::milliseconds deadline = 0ms) {
    encwire::retry_policy_t policy;
    policy.attempts = attempts;
    policy.initial_backoff = initial;
    policy.max_backoff = 10s;
    policy.jitter = encwire::jitter_t::none;
    policy.deadline = deadline;
    return policy;
}

template <class E>
void is_a(std::exception const& error) {
    EXPECT_NE(dynamic_cast<E const*>(&error), nullptr) << error.what();
}

// Waits until `peer` has handled `count` connections.
void wait_for_handled(scripted_peer_t const& peer, std::size_t count) {
    auto const give_up = std::chrono::steady_clock::now() + 5s;
    while (peer.handled() < count && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(peer.handled(), count) << "the peer is not done with its connections";
}

void close_at_once(vexo::connection_t&) {}

// A port on loopback where nothing listens: connections are refused.
vexo::endpoint_t refusing_endpoint() {
    vexo::socket_layer_t sockets;
    return sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0)).local_endpoint();
}

TEST(backoff, without_jitter_grows_by_the_multiplier_up_to_the_cap) {
    encwire::retry_policy_t policy;
    policy.initial_backoff = 100ms;
    policy.max_backoff = 1000ms;
    policy.multiplier = 2;
    policy.jitter = encwire::jitter_t::none;
    encwire::backoff_t backoff(policy, 1);
    for (auto const expected : {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}) {
        EXPECT_EQ(backoff.next(), expected);
    }
    // A cap past what the clock counts: the waits grow and never wrap.
    policy.initial_backoff = std::chrono::hours(1);
    policy.max_backoff = std::chrono::milliseconds::max();
    for (auto const jitter :
         {encwire::jitter_t::none, encwire::jitter_t::full, encwire::jitter_t::decorrelated}) {
        SCOPED_TRACE(static_cast<int>(jitter));
        policy.jitter = jitter;
        encwire::backoff_t endless(policy, 7);
        auto last = 0ms;
        for (int i = 0; i < 100; ++i) {
            auto const wait = endless.next();
            EXPECT_GE(wait, 0ms) << i;
            last = std::max(last, wait);
        }
        EXPECT_GT(last, std::chrono::hours(24 * 365 * 1000)) << "the waits did not grow";
    }
}

// With a fixed seed: each wait within its bound, the bound growing then
// capped, and the same seed drawing the same waits.
TEST(backoff, jittered_waits_stay_within_their_bounds_and_repeat_for_a_seed) {
    for (auto const jitter : {encwire::jitter_t::full, encwire::jitter_t::decorrelated}) {
        SCOPED_TRACE(jitter == encwire::jitter_t::full ? "full" : "decorrelated");
        encwire::retry_policy_t policy;
        policy.initial_backoff = 100ms;
        policy.max_backoff = 1000ms;
        policy.multiplier = 2;
        policy.jitter = jitter;
        encwire::backoff_t backoff(policy, 42);
        encwire::backoff_t again(policy, 42);
        encwire::backoff_t other(policy, 43);
        auto bound = 100ms;
        auto last = 100ms;
        bool differs = false;
        bool reached_half_the_cap = false;
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(i);
            auto const wait = backoff.next();
            EXPECT_EQ(again.next(), wait);
            differs = differs || other.next() != wait;
            EXPECT_LE(wait, 1000ms);
            if (jitter == encwire::jitter_t::full) {
                EXPECT_GE(wait, 0ms);
                EXPECT_LE(wait, bound);
                bound = std::min(bound * 2, std::chrono::milliseconds(1000ms));
            } else {
                EXPECT_GE(wait, 100ms);
                EXPECT_LE(wait, last * 3);
                last = wait;
            }
            reached_half_the_cap = reached_half_the_cap || wait >= 500ms;
        }
        EXPECT_TRUE(differs) << "another seed drew the same waits";
        EXPECT_TRUE(reached_half_the_cap) << "the waits did not grow";
    }
}

TEST(retry_policy, one_that_is_none_is_refused_by_name) {
    struct case_t {
        char const* name;
        std::function<void(encwire::retry_policy_t&)> edit;
        std::string message;
    };
    std::vector<case_t> const cases = {
        {"no attempt", [](auto& p) { p.attempts = 0; },
         "encwire: a retry policy with 0 attempts; 1 tries once"},
        {"a negative backoff", [](auto& p) { p.initial_backoff = -1ms; },
         "encwire: a retry policy with a negative backoff"},
        {"a cap below the first wait",
         [](auto& p) {
             p.initial_backoff = 300ms;
             p.max_backoff = 200ms;
         },
         "encwire: a retry policy with a max_backoff of 200 ms, below its initial_backoff of "
         "300 ms"},
        {"a multiplier below 1", [](auto& p) { p.multiplier = 0.5; },
         "encwire: a retry policy with a multiplier of 0.500000; it must be 1 or more"},
        {"a multiplier that is no number",
         [](auto& p) { p.multiplier = std::numeric_limits<double>::quiet_NaN(); },
         "encwire: a retry policy with a multiplier of nan; it must be 1 or more"},
        {"an endless multiplier",
         [](auto& p) { p.multiplier = std::numeric_limits<double>::infinity(); },
         "encwire: a retry policy with a multiplier of inf; it must be 1 or more"},
        {"a negative deadline", [](auto& p) { p.deadline = -1ms; },
         "encwire: a retry policy with a negative deadline; 0 sets none"},
    };
    scripted_peer_t peer({serve});
    encwire::client_t client({peer.endpoint()}, 5s);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire::retry_policy_t policy;
        c.edit(policy);
        EXPECT_THAT([&] { client.set_retry_policy(policy); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)));
        EXPECT_THAT([&] { encwire::client_t({peer.endpoint()}, 5s, policy); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)));
    }
    EXPECT_EQ(client.retry_policy().attempts, 1u) << "a refused policy was kept";
}

// The first connection fails the request in some way after it was sent;
// the next connection serves. What is tried again depends on whether the
// caller said the request may be repeated, and on what the failure was.
TEST(client_retry, after_the_request_left_only_a_safe_one_is_tried_again_and_never_an_answer) {
    struct case_t {
        char const* name;
        behave_t first;
        encwire::repeat_t repeat;
        // Served on the second attempt, or this error (type checked by
        // `check`) after one.
        bool served;
        std::function<void(std::exception const&)> check = {};
    };
    auto const closed = [](std::exception const& error) {
        auto const* typed = dynamic_cast<encwire::closed_without_reply_error_t const*>(&error);
        ASSERT_NE(typed, nullptr) << error.what();
        EXPECT_EQ(typed->code(), vexo::network_errc::peer_closed);
        EXPECT_EQ(typed->code(), std::errc::connection_aborted);
        EXPECT_STREQ(typed->what(), "encwire: the service closed the connection without a reply");
    };
    auto const network = [](std::errc code) {
        return [code](std::exception const& error) {
            auto const* typed = dynamic_cast<vexo::network_error_t const*>(&error);
            ASSERT_NE(typed, nullptr) << error.what();
            EXPECT_EQ(typed->code(), code) << error.what();
        };
    };
    auto const safe = encwire::repeat_t::safe;
    auto const unsafe = encwire::repeat_t::unsafe;
    std::vector<case_t> const cases = {
        {"closed before the reply, unsafe", answer_then_close({}), unsafe, false, closed},
        {"closed before the reply, safe", answer_then_close({}), safe, true},
        {"reset before the reply, unsafe", reset_after_the_request, unsafe, false,
         network(std::errc::connection_reset)},
        {"reset before the reply, safe", reset_after_the_request, safe, true},
        {"no reply within the timeout, unsafe", silent, unsafe, false,
         network(std::errc::timed_out)},
        {"no reply within the timeout, safe", silent, safe, true},
        {"closed inside the reply: the protocol broken", answer_then_close({9, 0, 0, 0, 0}), safe,
         false, is_a<encwire::protocol_error_t>},
        {"version not supported: an answer",
         answer(refusal(encwire::reply_status_t::version_not_supported, "reads 3")), safe, false,
         is_a<encwire::version_not_supported_error_t>},
        {"malformed: an answer", answer(refusal(encwire::reply_status_t::malformed, "no")), safe,
         false, is_a<encwire::malformed_request_error_t>},
        {"busy: no handler saw it, so even unsafe", busy_then_serve(1), unsafe, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer({c.first, serve});
        encwire::client_t client({peer.endpoint()}, 300ms, fixed_policy(3, 10ms));
        try {
            auto const reply = client.request(encwire::session_params_t(), c.repeat);
            EXPECT_TRUE(c.served) << "served";
            EXPECT_TRUE(reply.ok());
            EXPECT_EQ(reply.headers(), some_headers());
            EXPECT_EQ(client.last_attempts(), 2u);
        } catch (std::exception const& error) {
            EXPECT_FALSE(c.served) << error.what();
            ASSERT_TRUE(c.check);
            c.check(error);
            EXPECT_EQ(client.last_attempts(), 1u);
        }
    }
}

// The kept connection became unusable while it sat idle: the service closed
// it (a restart) or sent something unasked. The client sees it before
// sending, connects again, and the request, never sent on it, is served by
// its one attempt, unsafe and without retries.
TEST(client_retry, a_kept_connection_the_service_left_is_replaced_before_the_request) {
    for (bool const closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "a byte unasked");
        std::atomic<bool> acted{false};
        behave_t const first = [&acted, closed](vexo::connection_t& connection) {
            if (closed) {
                connection.close();
            } else {
                std::uint8_t const unasked = 0;
                connection.send_all(&unasked, 1);
            }
            acted = true;
            if (!closed) {
                until_the_client_goes(connection);
            }
        };
        scripted_peer_t peer({first, serve});
        encwire::client_t client({peer.endpoint()}, 5s);
        auto const give_up = std::chrono::steady_clock::now() + 5s;
        while (!acted && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(acted);
        std::this_thread::sleep_for(20ms);  // its bytes on their way over loopback
        auto const reply = client.request(encwire::session_params_t());
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.headers(), some_headers());
        EXPECT_EQ(client.last_attempts(), 1u);
    }
}

// The attempts a failure's text names: N in " (N attempts)", 1 without.
unsigned long attempts_named(std::string const& what) {
    std::size_t const at = what.find(" attempts)");
    if (at == std::string::npos) {
        return 1;
    }
    std::size_t const from = what.rfind('(', at);
    return std::stoul(what.substr(from + 1, at - from - 1));
}

// With many attempts and a short deadline the deadline ends it: without
// jitter the waits are 100, 200, 400, then 800 ms, which would end past the
// 1 s deadline, so the fourth attempt is the last, whether connecting at
// first or connecting again for a request. A loaded machine may be late
// enough for one wait fewer, never for one more; and the deadline bounds an
// attempt that is slow as much as those refused at once.
TEST(client_retry, the_deadline_bounds_every_attempt_and_wait) {
    auto const policy = fixed_policy(1000, 100ms, 1000ms);
    {
        SCOPED_TRACE("at construction");
        auto const to = refusing_endpoint();
        auto const start = std::chrono::steady_clock::now();
        try {
            encwire::client_t client({to}, 5s, policy);
            ADD_FAILURE() << "connected";
        } catch (vexo::network_error_t const& error) {
            std::string const what = error.what();
            EXPECT_EQ(error.code(), std::errc::connection_refused) << what;
            EXPECT_EQ(what.rfind("vexo: cannot connect to " + vexo::to_string(to) + " (", 0), 0u)
                << what;
            EXPECT_GE(attempts_named(what), 2u) << what;
            EXPECT_LE(attempts_named(what), 4u) << what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {
        SCOPED_TRACE("a request after the service went away");
        std::optional<scripted_peer_t> peer(std::in_place, std::vector<behave_t>{close_at_once});
        encwire::client_t client({peer->endpoint()}, 5s, policy);
        ASSERT_NO_FATAL_FAILURE(wait_for_handled(*peer, 1));
        peer.reset();  // no longer listening
        auto const start = std::chrono::steady_clock::now();
        try {
            client.request(encwire::session_params_t(), encwire::repeat_t::safe);
            ADD_FAILURE() << "served";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::connection_refused) << error.what();
        }
        EXPECT_GE(client.last_attempts(), 2u);
        EXPECT_LE(client.last_attempts(), 4u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {
        SCOPED_TRACE("a request no one answers, its attempt bounded by the deadline");
        scripted_peer_t peer({silent});
        encwire::client_t client({peer.endpoint()}, 5s, policy);
        auto const start = std::chrono::steady_clock::now();
        try {
            client.request(encwire::session_params_t(), encwire::repeat_t::safe);
            ADD_FAILURE() << "served";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
        }
        EXPECT_EQ(client.last_attempts(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the client's 5 s, not 1 s";
    }
    {
        SCOPED_TRACE("a first wait past the deadline, the longest the clock counts");
        auto endless = policy;
        endless.initial_backoff = std::chrono::milliseconds::max();
        endless.max_backoff = std::chrono::milliseconds::max();
        endless.jitter = encwire::jitter_t::none;
        auto const to = refusing_endpoint();
        auto const start = std::chrono::steady_clock::now();
        EXPECT_THROW(encwire::client_t({to}, 5s, endless), vexo::network_error_t);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

// Attempts run out before the deadline: the last error, naming how many.
TEST(client_retry, when_every_attempt_fails_the_last_error_names_the_attempts) {
    {
        scripted_peer_t peer({answer_then_close({})});
        encwire::client_t client({peer.endpoint()}, 5s, fixed_policy(3, 1ms));
        EXPECT_THAT(
            [&] { client.request(encwire::session_params_t(), encwire::repeat_t::safe); },
            testing::ThrowsMessage<encwire::closed_without_reply_error_t>(testing::StrEq(
                "encwire: the service closed the connection without a reply (3 attempts)")));
        EXPECT_EQ(client.last_attempts(), 3u);
    }
    {
        scripted_peer_t peer({busy_then_serve(1000)});
        encwire::client_t client({peer.endpoint()}, 5s, fixed_policy(3, 1ms));
        EXPECT_THAT([&] { client.request(encwire::session_params_t()); },
                    testing::ThrowsMessage<encwire::service_busy_error_t>(
                        testing::StrEq("the service is busy (3 attempts)")));
        EXPECT_EQ(client.last_attempts(), 3u);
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
        EXPECT_EQ(reply, accept ? encwire::reply_t(some_headers())
                                : encwire::reply_t(encwire::reply_status_t::rejected, "no"));
    }
}

// A service that could not read the request says so with a status: the
// client raises it as a typed error and the connection goes on.
TEST(client, a_reply_that_the_request_was_unreadable_is_a_typed_error_and_the_connection_goes_on) {
    fake_service_t service([](vexo::connection_t& connection) {
        bytes_t refusal;
        encwire::append_refusal(
            refusal,
            encwire::request_error_t(encwire::reply_status_t::version_not_supported, false, "old"));
        send_raw(connection, refusal);
        if (connection.receive_frame(encwire::request_limit)) {
            bytes_t reply;
            encwire::append_reply(reply, some_headers());
            send_raw(connection, reply);
        }
    });
    encwire::client_t client({service.endpoint()}, 5s);
    try {
        client.request(encwire::session_params_t());
        ADD_FAILURE() << "no error";
    } catch (encwire::version_not_supported_error_t const& error) {
        EXPECT_STREQ(error.what(), "old");
        EXPECT_EQ(error.status(), encwire::reply_status_t::version_not_supported);
    }
    auto const reply = client.request(encwire::session_params_t());
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.headers(), some_headers());
}

TEST(client, a_service_that_breaks_the_protocol_is_a_protocol_error) {
    struct case_t {
        char const* name;
        bytes_t sent;  // by the service, after the request
        char const* message;
    };
    case_t const cases[] = {
        {"closes inside its reply",
         {9, 0, 0, 0, 0},
         "encwire: the service closed the connection inside its reply"},
        {"status 5", framed(reply_message({5})),
         "encwire: the service's reply: a reply with status 5, not 0 to 4"},
        {"an empty reply", framed(reply_message({})),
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
        EXPECT_THAT([&] { client.request(encwire::session_params_t()); },
                    testing::ThrowsMessage<encwire::protocol_error_t>(testing::StrEq(c.message)));
    }
}

// A service may announce a reply of the whole limit and send little of it:
// the client's storage grows with what arrives, not with what is announced.
TEST(client, a_reply_announced_long_and_cut_short_allocates_what_came) {
    bytes_t const announced = {0, 0, 0, 1, 1, 2, 3, 4, 5};  // 16 MiB announced, 5 bytes sent
    fake_service_t service([&](vexo::connection_t& connection) {
        send_raw(connection, announced);
        connection.shutdown_send();
    });
    encwire::client_t client({service.endpoint()}, 5s);
    encwire_test::alloc_counter_t counter;
    EXPECT_THAT([&] { client.request(encwire::session_params_t()); },
                testing::ThrowsMessage<encwire::protocol_error_t>(
                    testing::StrEq("encwire: the service closed the connection inside its reply")));
    EXPECT_LT(counter.largest(), std::size_t{64} * 1024);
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
        {"a whole reply that does not parse", framed(reply_message({5})), true},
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
        if (c.sent.empty()) {  // the service went away: no protocol broken
            EXPECT_THROW(client.request(encwire::session_params_t()),
                         encwire::closed_without_reply_error_t);
        } else {
            EXPECT_THROW(client.request(encwire::session_params_t()), encwire::protocol_error_t);
        }
        auto const reply = client.request(encwire::session_params_t());
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.headers(), some_headers());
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
            EXPECT_TRUE(reply.ok());
            EXPECT_EQ(reply.headers(), some_headers());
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
    EXPECT_TRUE(client.request(encwire::session_params_t()).ok());

    EXPECT_THROW(encwire::client_t({closed}, 5s), vexo::network_error_t);
    EXPECT_THROW(encwire::client_t(std::vector<vexo::endpoint_t>{}, 5s), vexo::network_error_t);
    EXPECT_THROW(encwire::client_t("localhost:0x50", 5s), vexo::parse_error_t);
}

}  // namespace
