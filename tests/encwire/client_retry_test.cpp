// encwire::client_t's retries against a scripted peer on loopback: what is
// tried again, what never is, and how the waits and the deadline bound it.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>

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
#include <vexo/socket_layer.hpp>

namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using behave_t = std::function<void(vexo::connection_t&)>;

encwire::sample_headers_t some_headers() {
    encwire::sample_headers_t headers;
    headers.header_1 = {0x40, 0x01};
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

}  // namespace
