// encwire::server_t in process, with handlers of the tests' own: replies in
// request order whatever order handlers finish in, the handler deadline, a
// handler that throws, answers twice, late or from another thread (on a
// pool and on the I/O threads), a responder kept past its answer, a peer
// that leaves while its request is handled, a slow handler beside fast
// ones, and the bounds on requests in flight; health, the drain grace, the
// listeners (adopted, SO_REUSEPORT) and the metrics. Also run under
// ThreadSanitizer.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>
#include "server_build_info.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>

#include "support/raw_peer.hpp"
#include "support/running_server.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using encwire_test::log_lines_t;
using encwire_test::running_server_t;

// Headers that tell which request they answer: its bitrate.
encwire::sample_headers_t headers_of(encwire::session_params_t const& params) {
    // The low byte comes first, then the next one up: bitrate 7 gives {7, 0} and bitrate 258 gives
    // {2, 1}. Higher bits are dropped, so bitrates 65536 apart would look alike; the tests keep
    // theirs small enough to tell apart.
    encwire::sample_headers_t headers;
    auto const bitrate = params.common.bitrate;
    headers.header_1 = {static_cast<std::uint8_t>(bitrate),
                        static_cast<std::uint8_t>(bitrate >> 8)};
    return headers;
}

// Every field but the bitrate keeps its default, so the bitrate alone identifies a request and
// headers_of(params_of(n)) is the expected answer to request n.
encwire::session_params_t params_of(std::uint32_t bitrate) {
    encwire::session_params_t params;
    params.common.bitrate = bitrate;
    return params;
}

// Sends the request for `bitrate`, as a client does.
void send_request(vexo::connection_t& connection, std::uint32_t bitrate) {
    // The frame starts empty because append_request adds to what the buffer holds. Nothing is read
    // back here, so a test can call this several times in a row to have several requests
    // outstanding on one connection.
    vexo::bytes_t frame;
    encwire::append_request(frame, params_of(bitrate));
    connection.send_all(frame.data(), frame.size());
}

encwire::reply_t receive(vexo::connection_t& connection) {
    // An empty result means the stream ended before another frame. It becomes an exception here so
    // that a test stops with a clear message rather than dereferencing nothing. A frame that
    // arrives goes through parse_reply, whose own exceptions pass through to the caller.
    auto const frame = connection.receive_frame(encwire::reply_limit);
    if (!frame) {
        throw std::runtime_error("the server closed the connection");
    }
    return encwire::parse_reply({frame->data(), frame->size()});
}

// The service's health, asked on `connection`.
encwire::health_status_t health_of(vexo::connection_t& connection) {
    // Replies share one stream with those to session requests, so this fits only a connection with
    // no reply outstanding. With one still due, the next frame would be that session reply and
    // would be parsed as health.
    vexo::bytes_t request;
    encwire::append_health_request(request);
    connection.send_all(request.data(), request.size());
    auto const frame = connection.receive_frame(encwire::reply_limit);
    if (!frame) {
        throw std::runtime_error("the server closed the connection");
    }
    return encwire::parse_health_reply({frame->data(), frame->size()});
}

encwire::reply_t exchange(vexo::connection_t& connection, std::uint32_t bitrate) {
    // One full round trip. As with health_of, earlier replies must have been read first, or this
    // returns the answer to an older request.
    send_request(connection, bitrate);
    return receive(connection);
}

// The value of a sample in the exposition text; -1 when absent.
double sample(std::string const& text, std::string const& name) {
    std::size_t at = 0;
    // The space after the name keeps a longer name or a labelled series from matching. A match
    // counts only at the start of a line, so a comment line that mentions the name is passed over.
    // For "\nencwire_connections_open 3\n" the result is 3.
    while ((at = text.find(name + ' ', at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            // std::stod stops at the first character that is not part of the number, so the rest
            // of the text may follow.
            return std::stod(text.substr(at + name.size() + 1));
        }
        ++at;
    }
    // The samples compared in these tests are counts, so -1 cannot be mistaken for a value.
    return -1;
}

// Threads a test starts from its handlers, joined at the end.
class helpers_t {
  public:
    // Destroying a std::thread that is still joinable ends the process, so leaving the scope joins
    // whatever an explicit join() has not taken.
    ~helpers_t() { join(); }
    void start(std::function<void()> run) {
        // Handlers call start() from the server's threads, possibly while the test thread is in
        // join().
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(run));
    }
    void join() {
        // The threads are moved out under the lock and joined without it, so a helper or handler
        // that calls start() meanwhile is not blocked behind a join. A second join() finds the
        // list empty and does nothing; a thread added after the swap is left for the next call.
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Options that would fail every connection are refused before anything is
// bound; a timeout longer than the clock can add (milliseconds::max(), a
// natural "forever") serves.
TEST(server, options_that_would_fail_every_connection_are_refused) {
    // Each case spoils one option and leaves the others valid, so the message can come only from
    // the option it names.
    struct case_t {
        char const* name;
        std::function<void(encwire::server_options_t&)> set;
        char const* message;
    };
    case_t const cases[] = {
        {"idle timeout 0", [](auto& o) { o.idle_timeout = 0ms; },
         "encwire::server_t: idle_timeout must be above zero"},
        {"handler timeout -1", [](auto& o) { o.handler_timeout = -1ms; },
         "encwire::server_t: handler_timeout must be above zero"},
        {"no I/O thread", [](auto& o) { o.io_threads = 0; },
         "encwire::server_t: io_threads must be at least 1"},
        {"no connection", [](auto& o) { o.max_connections = 0; },
         "encwire::server_t: max_connections must be at least 1"},
        {"nothing in flight", [](auto& o) { o.max_in_flight = 0; },
         "encwire::server_t: max_in_flight must be at least 1"},
        {"nothing in flight per connection", [](auto& o) { o.max_in_flight_per_connection = 0; },
         "encwire::server_t: max_in_flight_per_connection must be at least 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire::server_options_t options;
        options.port = 0;
        options.handle_signals = false;
        c.set(options);
        try {
            // The constructor itself must throw. run() is not called, so the empty handler is
            // there just to complete the arguments.
            encwire::server_t server(options, [](auto const&, auto const&) {});
            ADD_FAILURE() << "made";
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    encwire::server_options_t forever;
    // Added to a clock that counts nanoseconds, about 9.2e18 ms would overflow a 64-bit count. A
    // wrapped deadline would lie in the past and end the connection or the request at once, so the
    // answered request below shows that the value is handled.
    forever.idle_timeout = std::chrono::milliseconds::max();
    forever.handler_timeout = std::chrono::milliseconds::max();
    forever.handler_threads = 1;
    log_lines_t log;
    running_server_t server(
        forever,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            encwire::sample_headers_t headers;
            // One byte rather than the two of headers_of, so request 7 is answered with exactly
            // {7}.
            headers.header_1.assign(1, static_cast<std::uint8_t>(params.common.bitrate));
            responder.answer(headers);
        },
        log);
    encwire::client_t client({server.endpoint()}, 5s);
    auto const reply = client.request(params_of(7));
    ASSERT_TRUE(reply.ok()) << reply.text();
    EXPECT_EQ(reply.headers().header_1, vexo::bytes_t{7});
}

TEST(server, replies_leave_in_request_order_when_handlers_finish_out_of_order) {
    log_lines_t log;
    encwire::server_options_t options;
    // Four threads for three requests let all three handlers run at the same time. With one thread
    // they would finish in request order anyway and the test would show nothing.
    options.handler_threads = 4;
    running_server_t server(
        options,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            // The first request takes longest.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(40 * (4 - params.common.bitrate)));
            responder.answer(headers_of(params));
        },
        log);
    vexo::connection_t connection = server.connect();
    // All three requests go out before any reply is read; waiting for each answer in turn would
    // keep the handlers from overlapping.
    for (std::uint32_t bitrate = 1; bitrate <= 3; ++bitrate) {
        send_request(connection, bitrate);
    }
    for (std::uint32_t bitrate = 1; bitrate <= 3; ++bitrate) {
        auto const reply = receive(connection);
        ASSERT_TRUE(reply.ok()) << reply.text();
        // The headers carry the bitrate, so a reply that overtook another shows up as a mismatch
        // in its place.
        EXPECT_EQ(reply.headers(), headers_of(params_of(bitrate)));
    }
}

// One way to answer or to fail, with what the client must receive and what the log must hold. The
// handler gets the helpers too, so that it can answer from a thread that outlasts its own call.
struct handler_case_t {
    char const* name;
    std::function<void(encwire::session_params_t const&, encwire::responder_t const&, helpers_t&)>
        handler;
    char const* rejection;  // "" when the headers are the answer
    char const* logged;     // a line the log must hold once ("" for none)
};

TEST(server, each_way_a_handler_answers_or_fails_gives_one_reply_and_the_next_is_served) {
    std::vector<handler_case_t> const cases = {
        {"answers at once",
         [](auto const& params, encwire::responder_t const& responder, helpers_t&) {
             responder.answer(headers_of(params));
         },
         "", ""},
        {"answers later from another thread",
         [](auto const& params, encwire::responder_t const& responder, helpers_t& helpers) {
             helpers.start([params, responder] {
                 std::this_thread::sleep_for(50ms);
                 responder.answer(headers_of(params));
             });
         },
         "", ""},
        {"answers twice",
         [](auto const& params, encwire::responder_t const& responder, helpers_t&) {
             responder.answer(headers_of(params));
             responder.reject("a second answer");
             responder.answer(headers_of(params));
         },
         "", ""},
        {"rejects",
         [](auto const&, encwire::responder_t const& responder, helpers_t&) {
             responder.reject("no encoder for that");
         },
         "no encoder for that", ""},
        {"never answers", [](auto const&, encwire::responder_t const&, helpers_t&) {},
         "the service did not answer in time", ""},
        {"answers after the deadline from another thread",
         [](auto const& params, encwire::responder_t const& responder, helpers_t& helpers) {
             helpers.start([params, responder] {
                 std::this_thread::sleep_for(400ms);
                 responder.answer(headers_of(params));  // dropped
             });
         },
         "the service did not answer in time", ""},
        {"throws",
         [](auto const&, encwire::responder_t const&, helpers_t&) {
             throw std::runtime_error("the encoder's secret state");
         },
         "the service failed to answer", "the encoder's secret state"},
        {"throws something that is no std::exception",
         [](auto const&, encwire::responder_t const&, helpers_t&) { throw 42; },
         "the service failed to answer", "an exception that is no std::exception"},
    };
    // A pool of handler threads, and the handler on the I/O threads (as
    // encwire serve runs it), where an answer made at once goes straight to
    // the connection's output.
    std::vector<std::pair<handler_case_t const*, std::size_t>> runs;
    for (std::size_t const threads : {2U, 0U}) {
        for (auto const& c : cases) {
            runs.emplace_back(&c, threads);
        }
    }
    for (auto const& [run, handler_threads] : runs) {
        handler_case_t const& c = *run;
        SCOPED_TRACE(std::string(c.name) + (handler_threads == 0 ? ", on the I/O threads" : ""));
        log_lines_t log;
        helpers_t helpers;
        encwire::server_options_t options;
        options.handler_threads = handler_threads;
        options.handler_timeout = 200ms;
        std::atomic<bool> first{true};
        running_server_t server(
            options,
            [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                // The case's handler for the first request, a plain one after.
                if (first.exchange(false)) {
                    c.handler(params, responder, helpers);
                } else {
                    responder.answer(headers_of(params));
                }
            },
            log);
        vexo::connection_t connection = server.connect();
        auto const reply = exchange(connection, 7);
        if (*c.rejection == '\0') {
            EXPECT_TRUE(reply.ok()) << reply.text();
            EXPECT_EQ(reply.headers(), headers_of(params_of(7)));
        } else {
            EXPECT_FALSE(reply.ok());
            EXPECT_EQ(reply.text(), c.rejection);
        }
        // The next request gets its own reply: nothing late or second in between.
        std::this_thread::sleep_for(*c.rejection != '\0' ? 300ms : 0ms);
        auto const next = exchange(connection, 8);
        EXPECT_TRUE(next.ok()) << next.text();
        EXPECT_EQ(next.headers(), headers_of(params_of(8)));
        helpers.join();
        if (*c.logged != '\0') {
            EXPECT_EQ(log.count(c.logged), 1u) << log.all();
        }
    }
}

// A copy of a responder kept past its answer answers nothing more: the
// request it answered is done, and whatever the engine keeps of it for the
// next request is never that copy's to answer.
TEST(server, a_responder_kept_past_its_answer_never_answers_a_later_request) {
    for (std::size_t const handler_threads : {0U, 2U}) {
        SCOPED_TRACE(handler_threads == 0 ? "on the I/O threads" : "on a pool");
        std::mutex mutex;
        std::vector<encwire::responder_t> kept;
        encwire::server_options_t options;
        options.handler_threads = handler_threads;
        running_server_t server(options, [&](encwire::session_params_t const& params,
                                             encwire::responder_t const& responder) {
            std::lock_guard<std::mutex> lock(mutex);
            // Every earlier request's responder, answered: dropped.
            for (auto const& old : kept) {
                old.answer(headers_of(params_of(99)));
                old.reject("a stale answer");
            }
            responder.answer(headers_of(params));
            kept.push_back(responder);
        });
        vexo::connection_t connection = server.connect();
        for (std::uint32_t bitrate = 1; bitrate <= 4; ++bitrate) {
            auto const reply = exchange(connection, bitrate);
            ASSERT_TRUE(reply.ok()) << reply.text();
            EXPECT_EQ(reply.headers(), headers_of(params_of(bitrate)));
        }
        std::lock_guard<std::mutex> lock(mutex);
        kept.clear();
    }
}

TEST(server, a_peer_that_leaves_mid_handler_is_told_to_the_handler) {
    log_lines_t log;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool saw_gone = false;
    encwire::server_options_t options;
    options.handler_threads = 1;
    {
        // Declared in a block of its own, inside the lifetime of the mutex, the condition variable
        // and the flags, so the server has stopped and its handler has returned before those go.
        running_server_t server(
            options,
            [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                {
                    // Held just long enough to set the flag. Keeping it during the polling below
                    // would stop the test thread from seeing `started` and so from closing the
                    // connection.
                    std::lock_guard<std::mutex> lock(mutex);
                    started = true;
                }
                changed.notify_all();
                // An encoder that looks between its steps.
                for (auto const until = clock_type::now() + 5s;
                     !responder.peer_gone() && clock_type::now() < until;) {
                    std::this_thread::sleep_for(5ms);
                }
                responder.answer(headers_of(params));  // to nobody: harmless
                std::lock_guard<std::mutex> lock(mutex);
                // Asked again after the answer: the responder must go on reporting the lost peer
                // once its request has been dealt with.
                saw_gone = responder.peer_gone();
                changed.notify_all();
            },
            log);
        {
            // The end of this block closes the connection. The lock is declared after it and so is
            // released first, and the handler can take the mutex as soon as it notices the close.
            // Waiting for `started` makes sure that the peer leaves during the handler and not
            // before it.
            vexo::connection_t connection = server.connect();
            send_request(connection, 1);
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started; }));
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Shorter than the handler's own 5 s limit, so success here means that the handler left
        // its loop because of peer_gone() and not because time ran out.
        EXPECT_TRUE(changed.wait_for(lock, 3s, [&] { return saw_gone; }))
            << "the handler was not told that the peer left";
    }
    // A responder that outlives its server answers nothing and says so.
    encwire::responder_t const orphan(nullptr);
    orphan.answer(encwire::sample_headers_t{});
    EXPECT_TRUE(orphan.peer_gone());
}

TEST(server, a_slow_handler_beside_fast_ones_keeps_round_trips_in_milliseconds) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 4;
    running_server_t server(
        options,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            // Bitrate 1 marks the slow requests. The quiet client sends 2 to 101, so none of its
            // requests sleeps here.
            if (params.common.bitrate == 1) {
                std::this_thread::sleep_for(1500ms);  // a real encoder's first session
            }
            responder.answer(headers_of(params));
        },
        log);
    vexo::connection_t slow = server.connect();
    // Two slow requests take two of the four handler threads and leave two for the other
    // connection. Their replies are left unread until the end.
    for (int i = 0; i < 2; ++i) {
        send_request(slow, 1);
    }
    vexo::connection_t quiet = server.connect();
    // Keeps the worst round trip, not the mean: one request stuck behind a slow handler would
    // hardly move an average over 100.
    auto worst = clock_type::duration::zero();
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto const sent = clock_type::now();
        auto const reply = exchange(quiet, 2 + i % 100);
        worst = std::max(worst, clock_type::now() - sent);
        ASSERT_TRUE(reply.ok());
        // Spreads the 100 round trips over at least half a second, much of the time in which the
        // slow handlers sleep. The pause lies outside the measured time.
        std::this_thread::sleep_for(5ms);
    }
    double const worst_ms = std::chrono::duration<double, std::milli>(worst).count();
    // Far below the 1500 ms of a slow handler, yet with room for scheduling delays on a busy
    // machine.
    EXPECT_LT(worst_ms, 100.0) << "a quiet client waited on a slow handler";
    // The slow requests were delayed, not dropped: both replies still arrive on their own
    // connection.
    EXPECT_TRUE(receive(slow).ok());
    EXPECT_TRUE(receive(slow).ok());
}

// A connection is not read past its own bound on requests in flight: the
// handler sees no more of them until it answers.
TEST(server, requests_in_flight_are_bounded_per_connection) {
    log_lines_t log;
    std::mutex mutex;
    std::vector<std::pair<encwire::session_params_t, encwire::responder_t>> held;
    bool answer_at_once = false;
    encwire::server_options_t options;
    options.handler_threads = 2;
    options.max_in_flight_per_connection = 4;
    running_server_t server(
        options,
        [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            std::lock_guard<std::mutex> lock(mutex);
            if (answer_at_once) {
                responder.answer(headers_of(params));
            } else {
                held.emplace_back(params, responder);
            }
        },
        log);
    constexpr std::uint32_t sent = 10;
    vexo::connection_t connection = server.connect();
    for (std::uint32_t r = 0; r < sent; ++r) {
        send_request(connection, r);
    }
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(held.size(), options.max_in_flight_per_connection)
            << "reading did not stop while full";
        answer_at_once = true;
        for (auto const& [params, responder] : held) {
            responder.answer(headers_of(params));
        }
    }
    for (std::uint32_t r = 0; r < sent; ++r) {
        auto const reply = receive(connection);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.headers(), headers_of(params_of(r)));
    }
}

// A handler that holds every request until released.
class held_requests_t {
  public:
    encwire::handler_t handler() {
        return
            [this](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Requests that arrive after the release are answered straight away, so none is
                // added to held_ once release() has emptied it.
                if (released_) {
                    return responder.answer(headers_of(params));
                }
                held_.emplace_back(params, responder);
                changed_.notify_all();
            };
    }
    // A handler thread that blocks until released, as a slow encoder does.
    encwire::handler_t blocking_handler() {
        return
            [this](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                // The wait below gives the mutex back while it sleeps, so several handler threads
                // can be blocked in here together and release() can still get in.
                std::unique_lock<std::mutex> lock(mutex_);
                // Counts the calls that came in and is not lowered when they go on, so wait_for()
                // can still see them after the release.
                ++blocked_;
                changed_.notify_all();
                // changed_ is also notified for each arrival, so the predicate is what keeps a
                // waiting handler asleep until the release.
                changed_.wait(lock, [&] { return released_; });
                responder.answer(headers_of(params));
            };
    }
    // Waits until `count` requests have reached either kind of handler. Returns false after 5 s,
    // which the caller turns into a failed test.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return held_.size() + blocked_ >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Flag, answers and clearing form one step under the lock: a request either was held and
        // is answered here, or comes later and finds released_ set.
        released_ = true;
        for (auto const& [params, responder] : held_) {
            responder.answer(headers_of(params));
        }
        // Drops the responders, so a second release() does not answer the same requests again.
        held_.clear();
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<encwire::session_params_t, encwire::responder_t>> held_;
    std::size_t blocked_ = 0;
    bool released_ = false;
};

// The service's text for a request its handler did not answer in time.
constexpr char const* late_text = "the service did not answer in time";

// Whether `receive` raised the busy answer, with its text.
bool is_busy(vexo::connection_t& connection) {
    try {
        receive(connection);
        return false;
    } catch (encwire::service_busy_error_t const& error) {
        EXPECT_STREQ(error.what(), "the service is busy");
        return true;
    }
}

// Every place in flight taken by one greedy connection: everyone else's
// request is answered "busy" at once, never reaching the handler, and health
// as ever; once the handler answers, the places come back.
TEST(server, a_full_service_answers_busy_at_once_and_health_as_ever) {
    log_lines_t log;
    held_requests_t held;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.max_in_flight = 3;
    running_server_t server(options, held.handler(), log);
    vexo::connection_t greedy = server.connect();
    for (std::uint32_t r = 0; r < 5; ++r) {
        send_request(greedy, r);
    }
    ASSERT_TRUE(held.wait_for(3));

    vexo::connection_t other = server.connect();
    EXPECT_EQ(health_of(other), encwire::health_status_t::serving);
    send_request(other, 9);
    EXPECT_TRUE(is_busy(other));
    encwire::client_t client({server.endpoint()}, 5s);
    EXPECT_THROW(client.request(params_of(10)), encwire::service_busy_error_t);

    held.release();
    for (std::uint32_t r = 0; r < 3; ++r) {
        auto const reply = receive(greedy);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.headers(), headers_of(params_of(r)));
    }
    EXPECT_TRUE(is_busy(greedy));  // its fourth and fifth, in their turn
    EXPECT_TRUE(is_busy(greedy));
    EXPECT_TRUE(exchange(other, 11).ok()) << "the places did not come back";
    EXPECT_EQ(sample(server.server().metrics_text(), R"(encwire_requests_total{outcome="busy"})"),
              4);
}

// A call for `bitrate` with its id and deadline, as the asynchronous client
// sends it.
void send_call(vexo::connection_t& connection, std::uint64_t id, std::uint32_t bitrate,
               std::uint32_t deadline_ms = 0) {
    vexo::bytes_t frame;
    encwire::append_call_request(frame, id, deadline_ms, params_of(bitrate));
    connection.send_all(frame.data(), frame.size());
}

// The next reply, whatever its status, and the call it answers (none for a
// plain reply).
struct any_reply_t {
    std::optional<std::uint64_t> call;
    encwire::reply_t reply;
};

any_reply_t receive_any(vexo::connection_t& connection) {
    auto const frame = connection.receive_frame(encwire::reply_limit);
    if (!frame) {
        throw std::runtime_error("the server closed the connection");
    }
    vexo::byte_view_t const payload{frame->data(), frame->size()};
    if (vexo::read_message_header(payload).type == 6) {
        auto const call = encwire::parse_call_reply(payload);
        return {call.call_id, encwire::parse_reply_any_status(call.reply)};
    }
    return {std::nullopt, encwire::parse_reply_any_status(payload)};
}

// Calls come back as their handlers finish, by their ids; the requests
// beside them keep their order among themselves, and wait for no call.
TEST(server, calls_are_answered_as_they_finish_and_requests_in_their_order) {
    for (std::size_t const handler_threads : {4U, 0U}) {
        SCOPED_TRACE(handler_threads == 0 ? "on the I/O threads" : "on a pool");
        log_lines_t log;
        held_requests_t slow;  // bitrate 1: answered when released
        encwire::server_options_t options;
        options.handler_threads = handler_threads;
        auto const held = slow.handler();
        running_server_t server(
            options,
            [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                if (params.common.bitrate == 1) {
                    return held(params, responder);
                }
                responder.answer(headers_of(params));
            },
            log);
        vexo::connection_t connection = server.connect();
        send_call(connection, 0xA1, 1);
        ASSERT_TRUE(slow.wait_for(1));
        send_request(connection, 2);
        send_call(connection, 0xA3, 3);
        send_request(connection, 4);
        std::vector<std::pair<std::optional<std::uint64_t>, std::uint32_t>> order;
        for (int i = 0; i < 3; ++i) {
            any_reply_t const got = receive_any(connection);
            ASSERT_TRUE(got.reply.ok()) << got.reply.text();
            order.emplace_back(got.call, got.reply.headers().header_1[0]);
        }
        slow.release();
        any_reply_t const last = receive_any(connection);
        ASSERT_TRUE(last.reply.ok());
        EXPECT_EQ(last.call, std::optional<std::uint64_t>(0xA1));
        EXPECT_EQ(last.reply.headers(), headers_of(params_of(1)));
        // The plain ones in their order; the fast call wherever it finished.
        auto const plain_first =
            std::find_if(order.begin(), order.end(), [](auto const& o) { return !o.first; });
        ASSERT_NE(plain_first, order.end());
        EXPECT_EQ(plain_first->second, 2);
        EXPECT_EQ(std::count(order.begin(), order.end(),
                             std::make_pair(std::optional<std::uint64_t>(0xA3), std::uint32_t{3})),
                  1);
        EXPECT_EQ(std::count(order.begin(), order.end(),
                             std::make_pair(std::optional<std::uint64_t>(), std::uint32_t{4})),
                  1);
        EXPECT_LT(plain_first - order.begin(),
                  std::find(order.begin(), order.end(),
                            std::make_pair(std::optional<std::uint64_t>(), std::uint32_t{4})) -
                      order.begin());
        EXPECT_EQ(
            sample(server.server().metrics_text(), R"(encwire_requests_total{outcome="answered"})"),
            4);
    }
}

// The deadline travels with a call: the service's is the smaller of the
// caller's and handler_timeout, the handler sees it, and at it the service
// answers "the service did not answer in time".
TEST(server, a_calls_deadline_is_the_callers_within_the_handler_timeout) {
    struct case_t {
        char const* name;
        std::uint32_t caller_ms;  // 0: a plain request
        bool call;
        std::chrono::milliseconds expected;
    };
    auto const handler_timeout = 1s;
    case_t const cases[] = {
        {"a request", 0, false, handler_timeout},
        {"a call without a deadline of its own", 0, true, handler_timeout},
        {"a call with a shorter deadline", 300, true, 300ms},
        {"a call with a longer deadline", 60000, true, handler_timeout},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::optional<clock_type::duration> seen;
        encwire::server_options_t options;
        options.handler_threads = 0;
        options.handler_timeout = handler_timeout;
        log_lines_t log;
        running_server_t server(
            options,
            [&](encwire::session_params_t const&, encwire::responder_t const& responder) {
                std::lock_guard<std::mutex> lock(mutex);
                seen = responder.deadline() - clock_type::now();  // never answered
            },
            log);
        vexo::connection_t connection = server.connect();
        auto const sent = clock_type::now();
        if (c.call) {
            send_call(connection, 77, 1, c.caller_ms);
        } else {
            send_request(connection, 1);
        }
        any_reply_t const got = receive_any(connection);
        auto const took = clock_type::now() - sent;
        EXPECT_EQ(got.call, c.call ? std::optional<std::uint64_t>(77) : std::nullopt);
        EXPECT_EQ(got.reply.text(), "the service did not answer in time");
        EXPECT_GE(took, c.expected);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(seen);
        EXPECT_LE(*seen, c.expected);
        EXPECT_GT(*seen, c.expected / 2);  // the handler ran just after the read
    }
}

// A call the service cannot serve is answered by its id at once, whatever
// waits: the service full, its request refused. One that names no call is
// answered as any frame the service cannot read: a plain reply, in order.
TEST(server, a_call_that_cannot_be_served_is_answered_by_its_id_at_once) {
    auto const request_of_version_0 = [] {
        vexo::bytes_t frame;
        encwire::append_call_request(frame, 5, 0, params_of(1));
        frame[vexo::frame_header_size + vexo::message_header_size + 12 + 4] = 0;  // its version
        return frame;
    };
    auto const without_its_deadline = [] {
        vexo::bytes_t frame;
        encwire::append_request(frame, params_of(1));
        vexo::bytes_t call(vexo::frame_header_size + vexo::message_header_size);
        auto header = vexo::message_header_of<encwire::call_request_t>(8);
        vexo::write_message_header(call.data() + vexo::frame_header_size, header);
        call.insert(call.end(), 8, 5);
        vexo::finish_frame(call);
        return call;
    };
    struct case_t {
        char const* name;
        vexo::bytes_t frame;
        std::optional<std::uint64_t> call;
        encwire::reply_status_t status;
        std::string text;
    };
    case_t const cases[] = {
        {"the service full",
         [] {
             vexo::bytes_t frame;
             encwire::append_call_request(frame, 5, 0, params_of(1));
             return frame;
         }(),
         5, encwire::reply_status_t::busy, "the service is busy"},
        {"its request of version 0", request_of_version_0(), 5,
         encwire::reply_status_t::version_not_supported, "vexo: message type 1 version 0"},
        {"no deadline after its id", without_its_deadline(), std::nullopt,
         encwire::reply_status_t::malformed, "encwire: a call request of 8 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        held_requests_t held;
        encwire::server_options_t options;
        options.handler_threads = 0;
        options.max_in_flight = 1;
        running_server_t server(options, held.handler(), log);
        vexo::connection_t connection = server.connect();
        // One held, the service's one place taken, its reply owed first.
        send_request(connection, 9);
        ASSERT_TRUE(held.wait_for(1));
        connection.send_all(c.frame.data(), c.frame.size());
        if (c.call) {
            any_reply_t const got = receive_any(connection);
            EXPECT_EQ(got.call, c.call);
            EXPECT_EQ(got.reply.status(), c.status);
            EXPECT_EQ(std::string(got.reply.text()).rfind(c.text, 0), 0u) << got.reply.text();
            held.release();
            EXPECT_EQ(receive_any(connection).reply.headers(), headers_of(params_of(9)));
        } else {
            held.release();
            EXPECT_EQ(receive_any(connection).reply.headers(), headers_of(params_of(9)));
            any_reply_t const got = receive_any(connection);
            EXPECT_EQ(got.call, std::nullopt);
            EXPECT_EQ(got.reply.status(), c.status);
            EXPECT_EQ(std::string(got.reply.text()).rfind(c.text, 0), 0u) << got.reply.text();
        }
    }
}

// Every handler thread stuck: a request answered by its deadline keeps its
// place while its job waits in the pool's queue, so that the queue, and the
// memory it holds, stays within max_in_flight however long the handlers
// stay stuck; the rest are answered "busy"; the gauge shows the queue.
TEST(server, stuck_handlers_keep_the_queue_within_the_cap) {
    log_lines_t log;
    held_requests_t held;
    encwire::server_options_t options;
    options.handler_threads = 1;
    options.max_in_flight = 4;
    options.handler_timeout = 200ms;
    running_server_t server(options, held.blocking_handler(), log);
    vexo::connection_t connection = server.connect();
    constexpr std::uint32_t sent = 40;
    for (std::uint32_t r = 0; r < sent; ++r) {
        send_request(connection, r);
    }
    std::size_t late = 0;
    std::size_t busy = 0;
    for (std::uint32_t r = 0; r < sent; ++r) {
        try {
            auto const reply = receive(connection);
            EXPECT_EQ(reply.text(), late_text);
            ++late;
        } catch (encwire::service_busy_error_t const&) {
            ++busy;
        }
    }
    EXPECT_EQ(late + busy, sent);
    // The cap, and the one place the stuck thread's own request gave back
    // at its deadline: nothing else leaves the queue.
    EXPECT_LE(late, options.max_in_flight + options.handler_threads);
    double const queued =
        sample(server.server().metrics_text(), "encwire_handler_requests_in_flight");
    EXPECT_GE(queued, 1) << "answered jobs still queued are not shown";
    EXPECT_LE(queued, 4);

    held.release();
    for (auto const until = clock_type::now() + 5s;
         sample(server.server().metrics_text(), "encwire_handler_requests_in_flight") != 0 &&
         clock_type::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(sample(server.server().metrics_text(), "encwire_handler_requests_in_flight"), 0);
    EXPECT_TRUE(exchange(connection, 99).ok());
}

// Every handler thread stuck, one connection sends calls whose deadlines
// are a millisecond: each is answered late at once, but its job waits in
// the pool's queue holding its place. Past the connection's cap of such
// jobs its calls are answered "busy", so that a peer's choice of deadline
// gives its connection no more of the service's places than the cap, and
// another client is still given one.
TEST(server, calls_answered_late_hold_their_connections_share_while_queued) {
    log_lines_t log;
    held_requests_t held;
    encwire::server_options_t options;
    options.handler_threads = 1;
    options.max_in_flight = 16;
    options.max_in_flight_per_connection = 4;
    running_server_t server(options, held.blocking_handler(), log);
    vexo::connection_t greedy = server.connect();
    constexpr std::uint64_t sent = 64;
    vexo::bytes_t calls;
    for (std::uint64_t id = 1; id <= sent; ++id) {
        encwire::append_call_request(calls, id, 1, params_of(1));
    }
    greedy.send_all(calls.data(), calls.size());
    // Every call is answered, at once: late while its jobs are within the
    // connection's share (its cap, and the one a thread holds), "busy"
    // past it, never left unread.
    greedy.set_receive_timeout(30s);
    std::size_t busy = 0;
    for (std::uint64_t i = 0; i < sent; ++i) {
        if (receive_any(greedy).reply.status() == encwire::reply_status_t::busy) {
            ++busy;
        }
    }
    EXPECT_GE(busy, sent - (options.max_in_flight_per_connection + options.handler_threads));

    vexo::connection_t other = server.connect();
    send_request(other, 7);
    ASSERT_TRUE(held.wait_for(1));
    held.release();
    EXPECT_EQ(receive(other).headers(), headers_of(params_of(7)));
}

// A handler that never answers, with its deadline equal to the idle
// timeout (as by default): the deadline's reply is sent, never dropped by
// an idle close in the same pass.
TEST(server, the_deadline_reply_is_sent_when_it_falls_with_the_idle_timeout) {
    for (auto const timeout : {300ms, 1000ms}) {
        SCOPED_TRACE(timeout.count());
        log_lines_t log;
        held_requests_t held;
        encwire::server_options_t options;
        options.handler_threads = 0;
        options.handler_timeout = timeout;
        options.idle_timeout = timeout;
        running_server_t server(options, held.handler(), log);
        vexo::connection_t connection = server.connect();
        auto const reply = exchange(connection, 1);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.text(), late_text);
        held.release();
    }
}

// The service answers health itself: with no handler thread, with every
// handler thread blocked, and behind a request still in the handler on the
// same connection (in order).
TEST(health, is_answered_by_the_service_whatever_the_handler_does) {
    struct case_t {
        char const* name;
        std::size_t handler_threads;
        bool blocking;
    };
    // With no handler thread the handler must not block, so that case holds the requests and
    // returns. The blocking handler is used only where there are handler threads for it to occupy.
    for (auto const& c : {case_t{"no handler thread, requests held", 0, false},
                          case_t{"every handler thread blocked", 2, true}}) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        held_requests_t held;
        encwire::server_options_t options;
        options.handler_threads = c.handler_threads;
        running_server_t server(options, c.blocking ? held.blocking_handler() : held.handler(),
                                log);
        vexo::connection_t busy = server.connect();
        for (std::uint32_t i = 0; i < 3; ++i) {
            send_request(busy, i);
        }
        // With the blocking handler two threads can take only two of the three requests, so
        // waiting for 3 would run into the timeout. Without it, all three reach the handler and
        // are held.
        ASSERT_TRUE(held.wait_for(c.blocking ? 2 : 3));
        vexo::connection_t checker = server.connect();
        // Asked on a second connection while the requests of the first are unanswered; the repeat
        // shows that the connection stays usable after a health reply.
        EXPECT_EQ(health_of(checker), encwire::health_status_t::serving);
        EXPECT_EQ(health_of(checker), encwire::health_status_t::serving);
        // Behind the held requests on their connection: it waits its turn.
        vexo::bytes_t health;
        encwire::append_health_request(health);
        // Sent before the release, while three earlier requests are still unanswered, so its reply
        // has to be the fourth frame on this connection.
        busy.send_all(health.data(), health.size());
        held.release();
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto const reply = receive(busy);
            ASSERT_TRUE(reply.ok());
            EXPECT_EQ(reply.headers(), headers_of(params_of(i)));
        }
        // The request has already gone out, so just the reply is read; health_of() would send
        // another one.
        auto const last = busy.receive_frame(encwire::reply_limit);
        ASSERT_TRUE(last);
        EXPECT_EQ(encwire::parse_health_reply({last->data(), last->size()}),
                  encwire::health_status_t::serving);
    }
}

// A stop with a grace: health says draining at once and the hooks are told,
// while new connections and session requests are still served; then the
// drain. A second stop during the grace drains at once.
TEST(health, the_drain_grace_says_draining_first_and_serves_on) {
    struct case_t {
        char const* name;
        bool second_stop;
    };
    for (auto const& c : {case_t{"grace runs out", false}, case_t{"second stop", true}}) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        std::atomic<int> serving{0};
        std::atomic<int> draining{0};
        encwire::server_options_t options;
        options.handler_threads = 0;
        options.port = 0;
        options.handle_signals = false;
        options.log = log.sink();
        options.drain_grace = 700ms;
        options.on_serving = [&] { ++serving; };
        options.on_draining = [&] { ++draining; };
        encwire::server_t server(options, [](auto const& params, auto const& responder) {
            responder.answer(headers_of(params));
        });
        // Connected before run(): accepted as soon as it starts, and still
        // served only once on_serving has run.
        vexo::endpoint_t const at = server.endpoints().front();
        vexo::socket_layer_t sockets;
        vexo::connection_t early = sockets.connect(at);
        early.set_receive_timeout(5s);
        auto const stopped = std::make_shared<std::atomic<bool>>(false);
        std::thread runner([&server, stopped] {
            server.run();
            *stopped = true;
        });
        EXPECT_EQ(health_of(early), encwire::health_status_t::serving);
        EXPECT_EQ(serving.load(), 1) << "a connection was served before on_serving ran";
        auto const stop_at = clock_type::now();
        server.stop();
        for (auto const until = clock_type::now() + 2s;
             draining.load() == 0 && clock_type::now() < until;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(draining.load(), 1);
        EXPECT_EQ(health_of(early), encwire::health_status_t::draining);
        vexo::connection_t late = sockets.connect(at);  // still accepted
        late.set_receive_timeout(5s);
        EXPECT_EQ(health_of(late), encwire::health_status_t::draining);
        EXPECT_TRUE(exchange(late, 9).ok());
        EXPECT_FALSE(stopped->load());
        if (c.second_stop) {
            server.stop();
        }
        // The drain shuts the sending side: end of stream, when it begins.
        EXPECT_FALSE(early.receive_frame(encwire::reply_limit)) << "not drained";
        auto const took = clock_type::now() - stop_at;
        if (c.second_stop) {
            EXPECT_LT(took, 600ms) << "the second stop waited for the grace";
        } else {
            EXPECT_GE(took, 700ms) << "the drain came before the grace ran out";
        }
        early.close();
        late.close();
        runner.join();
        EXPECT_EQ(draining.load(), 1) << "on_draining is called once";
    }
}

// A listening socket handed in is served, and nothing else is bound; a
// descriptor that is no listening socket is refused, and closed.
TEST(listening, an_adopted_listener_is_served_and_anything_else_refused) {
    // As systemd makes it.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname() below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::string const where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    // Handed over to the server: the test does not close this descriptor itself.
    options.adopted_listeners = {fd};
    running_server_t server(
        options,
        [](auto const& params, auto const& responder) { responder.answer(headers_of(params)); },
        log);
    // The helper also sets port 0, yet there is one endpoint: the adopted listener replaces the
    // server's own binding instead of adding to it.
    ASSERT_EQ(server.server().endpoints().size(), 1u);
    EXPECT_EQ(vexo::to_string(server.server().endpoints().front()), where);
    vexo::connection_t connection = server.connect();
    EXPECT_EQ(exchange(connection, 5).headers(), headers_of(params_of(5)));

    // Two near misses: a TCP socket on which listen() was not called, and a UDP socket, which
    // cannot listen at all.
    int const not_listening = ::socket(AF_INET, SOCK_STREAM, 0);
    int const datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int const bad : {not_listening, datagram}) {
        SCOPED_TRACE(bad);
        encwire::server_options_t refused;
        refused.handle_signals = false;
        refused.adopted_listeners = {bad};
        try {
            encwire::server_t server_of_bad(refused, [](auto const&, auto const&) {});
            ADD_FAILURE() << "served";
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()), "encwire::server_t: adopted descriptor " +
                                                     std::to_string(bad) +
                                                     " is no listening TCP socket");
        }
        // fcntl() fails on a closed descriptor. The refusal comes from the constructor, so it has
        // to close what it was given although no server object results.
        EXPECT_EQ(::fcntl(bad, F_GETFD), -1) << "the refused descriptor was left open";
    }
}

// On port 0 every default endpoint shares the port the first one got. When
// another process holds that port on a later endpoint's address, the
// service binds the whole group again at a new port rather than come up on
// some of its addresses only. Here the odd ports the system prefers for
// bind(0) are held, one in two, on the address bound second, so that most
// first picks collide.
TEST(listening, port_0_binds_every_default_endpoint_at_one_port_whatever_others_hold) {
    auto const answer = [](auto const& params, auto const& responder) {
        responder.answer(headers_of(params));
    };
    encwire::server_options_t options;
    options.port = 0;
    options.handler_threads = 0;
    options.handle_signals = false;
    auto const families_of = [](std::vector<vexo::endpoint_t> const& endpoints) {
        std::vector<vexo::endpoint_t::family_t> families;
        families.reserve(endpoints.size());
        for (auto const& endpoint : endpoints) {
            families.push_back(endpoint.family());
        }
        return families;
    };
    std::vector<vexo::endpoint_t::family_t> wanted;
    {
        encwire::server_t first(options, answer);
        wanted = families_of(first.endpoints());
    }
    if (wanted.size() < 2) {
        GTEST_SKIP() << "one local interface: nothing to share a port with";
    }
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit const before = limit;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    bool const v6 = wanted[1] == vexo::endpoint_t::family_t::ipv6;
    for (unsigned int port = 32769; port < 61000 && held.size() + 64 < limit.rlim_cur; port += 4) {
        int const fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        int const on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int bound = -1;
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound == 0 && ::listen(fd, 1) == 0) {
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        encwire::server_t server(options, answer);
        auto const& endpoints = server.endpoints();
        EXPECT_EQ(families_of(endpoints), wanted) << "an address was skipped";
        for (auto const& endpoint : endpoints) {
            EXPECT_EQ(endpoint.port(), endpoints.front().port()) << vexo::to_string(endpoint);
        }
    }
    for (int const fd : held) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// SO_REUSEPORT lets a second server bind the first one's address, so that a
// new process starts before the old one drains; without it, the second
// fails by name.
TEST(listening, reuse_port_lets_a_second_server_bind_the_same_port) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.listen = {"127.0.0.1:0"};
    // Both servers need this: the kernel allows a shared address only when every socket bound to
    // it has set SO_REUSEPORT.
    options.reuse_port = true;
    auto const answer = [](auto const& params, auto const& responder) {
        responder.answer(headers_of(params));
    };
    running_server_t first(options, answer, log);
    std::string listed;
    // Port 0 was asked for, so the real one is read from the bound endpoints. rfind with position
    // 0 matches only at the start, which makes it a prefix test.
    for (auto const& endpoint : first.server().endpoints()) {
        std::string const text = vexo::to_string(endpoint);
        if (text.rfind("127.0.0.1:", 0) == 0) {
            listed = text;
        }
    }
    ASSERT_FALSE(listed.empty());
    // Now a fixed port, the one the first server holds, so the second bind really competes for it.
    options.listen = {listed};
    running_server_t second(options, answer, log);
    vexo::socket_layer_t sockets;
    // The kernel chooses which of the two listeners gets the connection. Both use the same
    // handler, so the check holds either way.
    vexo::connection_t connection =
        sockets.connect(vexo::resolve(vexo::parse_host_port(listed)).front());
    connection.set_receive_timeout(5s);
    EXPECT_TRUE(exchange(connection, 3).ok());

    // This server is built without the helper, so port and signal handling are set here. Its
    // address is the shared one, and without SO_REUSEPORT on its own socket the bind fails even
    // though the others have it.
    options.reuse_port = false;
    options.port = 0;
    options.handle_signals = false;
    try {
        encwire::server_t third(options, answer);
        ADD_FAILURE() << "bound a port in use without SO_REUSEPORT";
    } catch (vexo::network_error_t const& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen on " + listed), std::string::npos)
            << error.what();
    }
}

TEST(metrics, count_requests_refusals_and_closes_and_pass_promtool) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.max_connections_per_peer = 1;
    running_server_t server(
        options,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            if (params.common.bitrate == 13) {
                return responder.reject("not that one");
            }
            responder.answer(headers_of(params));
        },
        log);
    {
        vexo::connection_t connection = server.connect();
        EXPECT_TRUE(exchange(connection, 1).ok());
        EXPECT_FALSE(exchange(connection, 13).ok());
        connection.send_frame({1, 2, 3});  // headerless: protocol version 1
        EXPECT_THROW(receive(connection), encwire::version_not_supported_error_t);
        EXPECT_EQ(health_of(connection), encwire::health_status_t::serving);
        vexo::connection_t refused = server.connect();  // over the per-peer cap
        EXPECT_FALSE(refused.receive_frame(encwire::reply_limit));
    }
    std::string text;
    for (auto const until = clock_type::now() + 5s; clock_type::now() < until;) {
        text = server.server().metrics_text();
        if (sample(text, R"(encwire_connection_closes_total{reason="peer_closed"})") == 1) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    struct case_t {
        char const* sample;
        double value;
    };
    // The release the build was configured with, whichever it is.
    std::string const build_info = std::string(R"(encwire_build_info{version=")") +
                                   encwire::server_detail::build_version +
                                   R"(",protocol_version="2"})";
    case_t const cases[] = {
        {build_info.c_str(), 1},
        {"encwire_health_status", 1},
        {"encwire_connections_open", 0},
        {"encwire_connections_accepted_total", 1},
        {R"(encwire_connections_refused_total{reason="per_peer_cap"})", 1},
        {R"(encwire_connections_refused_total{reason="cap"})", 0},
        {R"(encwire_connection_closes_total{reason="peer_closed"})", 1},
        {R"(encwire_requests_total{outcome="answered"})", 1},
        {R"(encwire_requests_total{outcome="rejected"})", 2},  // the handler's and the codec's
        {R"(encwire_requests_total{outcome="malformed"})", 0},
        {"encwire_health_requests_total", 1},
        {"encwire_handler_requests_in_flight", 0},
        {"encwire_request_duration_seconds_count", 2},  // those handed to the handler
        {R"(encwire_request_duration_seconds_bucket{le="+Inf"})", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(sample(text, c.sample), c.value) << text;
    }
    EXPECT_GT(sample(text, "encwire_received_bytes_total"), 0);
    EXPECT_GT(sample(text, "encwire_sent_bytes_total"), 0);

    if (::access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool is not installed: the format is not checked";
    }
    std::string const file = ::testing::TempDir() + "encwire_metrics.txt";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    std::string const command = "/usr/bin/promtool check metrics < " + file + " 2>&1";
    std::FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string said;
    char chunk[256];
    while (std::size_t const n = std::fread(chunk, 1, sizeof chunk, run)) {
        said.append(chunk, n);
    }
    EXPECT_EQ(::pclose(run), 0) << said << text;
    EXPECT_EQ(said, "") << "promtool's remarks";
    std::remove(file.c_str());
}

// A peer that resets its connection once it has every reply it asked for,
// as HAProxy's health checks do, has closed it, and is counted and logged
// so; a reset with a frame cut short is still an error.
TEST(metrics, a_reset_after_the_last_reply_is_a_normal_close) {
    vexo::bytes_t health;
    encwire::append_health_request(health);
    vexo::bytes_t session;
    encwire::append_request(session, params_of(3));
    struct case_t {
        char const* name;
        vexo::bytes_t sent;
        bool replied;  // the reply is read before the reset
        char const* reason;
    };
    case_t const cases[] = {
        {"after the health reply", health, true, "peer_closed"},
        {"after a session's reply", session, true, "peer_closed"},
        {"inside a frame", {50, 0, 0, 0, 9}, false, "error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        encwire::server_options_t options;
        options.handler_threads = 0;
        running_server_t server(
            options,
            [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                responder.answer(headers_of(params));
            },
            log);
        {
            encwire_test::raw_peer_t peer(server.endpoint().port());
            ASSERT_TRUE(peer.connected());
            peer.send(c.sent);
            if (c.replied) {
                vexo::bytes_t reply;
                ASSERT_EQ(peer.read(reply, 4, 5s), encwire_test::raw_peer_t::end_t::bytes);
            }
            // Read by the service before the reset: else it may never see
            // the connection at all.
            for (auto const until = clock_type::now() + 5s;
                 sample(server.server().metrics_text(), "encwire_received_bytes_total") <
                     static_cast<double>(c.sent.size()) &&
                 clock_type::now() < until;) {
                std::this_thread::sleep_for(5ms);
            }
            linger reset{1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        std::string const closes = R"(encwire_connection_closes_total{reason=")";
        std::string text;
        // Accepted, and closed since.
        for (auto const until = clock_type::now() + 5s;
             (sample(text = server.server().metrics_text(), "encwire_connections_accepted_total") <
                  1 ||
              sample(text, "encwire_connections_open") != 0) &&
             clock_type::now() < until;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(sample(text, closes + c.reason + "\"}"), 1) << text;
        EXPECT_EQ(log.count("receive failed"), std::string(c.reason) == "error" ? 1u : 0u)
            << log.all();
    }
}

// A PROXY protocol v2 header from 127.0.0.2 naming `client` (four bytes
// and a port), or the balancer's own connection (LOCAL) when none.
vexo::bytes_t proxy_header(std::optional<std::array<std::uint8_t, 4>> client,
                           std::uint16_t port = 0) {
    vexo::bytes_t bytes = {0x0D,
                           0x0A,
                           0x0D,
                           0x0A,
                           0x00,
                           0x0D,
                           0x0A,
                           0x51,
                           0x55,
                           0x49,
                           0x54,
                           0x0A,
                           static_cast<std::uint8_t>(client ? 0x21 : 0x20),
                           0x11,
                           0,
                           12};
    std::array<std::uint8_t, 4> const source = client.value_or(std::array<std::uint8_t, 4>{});
    bytes.insert(bytes.end(), source.begin(), source.end());
    bytes.insert(bytes.end(), {127, 0, 0, 1});
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port), 0x2C, 0x01});
    return bytes;
}

// The first `size` bytes of `bytes`.
vexo::bytes_t cut(vexo::bytes_t bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// The one frame a raw peer gets, or nothing when the service closes first.
std::optional<vexo::bytes_t> frame_of(encwire_test::raw_peer_t& peer) {
    vexo::bytes_t bytes;
    for (;;) {
        if (bytes.size() >= 4) {
            std::size_t size = 0;
            for (std::size_t i = 4; i-- > 0;) {
                size = size << 8 | bytes[i];
            }
            if (bytes.size() >= 4 + size) {
                return vexo::bytes_t(bytes.begin() + 4,
                                     bytes.begin() + 4 + static_cast<long>(size));
            }
        }
        if (peer.read(bytes, 4096, 5s) != encwire_test::raw_peer_t::end_t::bytes) {
            return std::nullopt;
        }
    }
}

// Connections from a trusted balancer (127.0.0.2) begin with a PROXY header
// whose client is the peer of the log and the per-peer cap; its LOCAL
// connections (health checks) are its own; one without the header is
// refused, as a header from anyone else is, and one whose header does not
// arrive within the idle timeout.
TEST(proxy, a_trusted_balancer_names_its_clients_and_nobody_else_may) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.max_connections_per_peer = 1;
    options.idle_timeout = 500ms;
    options.accept_proxy_from = {"127.0.0.2/32"};
    running_server_t server(
        options,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            responder.answer(headers_of(params));
        },
        log);
    std::uint16_t const port = server.endpoint().port();
    vexo::bytes_t health;
    encwire::append_health_request(health);
    auto const request = [](std::uint32_t bitrate) {
        vexo::bytes_t frame;
        encwire::append_request(frame, params_of(bitrate));
        return frame;
    };
    auto const then = [](vexo::bytes_t head, vexo::bytes_t const& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    auto const served = [](encwire_test::raw_peer_t& peer, std::uint32_t bitrate) {
        auto const frame = frame_of(peer);
        ASSERT_TRUE(frame) << "closed without a reply";
        auto const reply = encwire::parse_reply({frame->data(), frame->size()});
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.headers(), headers_of(params_of(bitrate)));
    };
    constexpr std::uint8_t balancer = 2;

    // Two clients through one balancer, whose own address is at its cap.
    encwire_test::raw_peer_t first(port, 0, balancer);
    vexo::bytes_t const first_bytes = then(proxy_header({{192, 0, 2, 7}}, 4242), request(5));
    first.send(first_bytes);
    served(first, 5);
    // The header's bytes counted once, though read in two parts.
    EXPECT_EQ(sample(server.server().metrics_text(), "encwire_received_bytes_total"),
              static_cast<double>(first_bytes.size()));
    encwire_test::raw_peer_t second(port, 0, balancer);
    second.send(then(proxy_header({{192, 0, 2, 8}}, 4243), request(6)));
    served(second, 6);
    // The first client again: at its own cap.
    encwire_test::raw_peer_t again(port, 0, balancer);
    again.send(then(proxy_header({{192, 0, 2, 7}}, 999), request(7)));
    EXPECT_FALSE(frame_of(again));
    // The balancer's health check.
    encwire_test::raw_peer_t check(port, 0, balancer);
    check.send(then(proxy_header(std::nullopt), health));
    auto const status = frame_of(check);
    ASSERT_TRUE(status);
    EXPECT_EQ(encwire::parse_health_reply({status->data(), status->size()}),
              encwire::health_status_t::serving);

    struct refused_case_t {
        char const* name;
        std::uint8_t source;
        vexo::bytes_t sent;
        char const* logged;
    };
    refused_case_t const refused[] = {
        {"the balancer without a header", balancer, request(8),
         "refused: a PROXY header: no version 2 signature"},
        {"a header from elsewhere", 1, then(proxy_header({{192, 0, 2, 9}}, 1), request(9)),
         "refused: a PROXY header from a source not trusted to send one"},
        {"a header cut short", balancer, cut(proxy_header({{192, 0, 2, 10}}, 1), 25),
         "the PROXY header did not arrive whole within the idle timeout"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.name);
        encwire_test::raw_peer_t peer(port, 0, c.source);
        peer.send(c.sent);
        EXPECT_FALSE(frame_of(peer));
        for (auto const until = clock_type::now() + 5s;
             log.count(c.logged) == 0 && clock_type::now() < until;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(log.count(c.logged), 1u) << log.all();
    }
    // Direct clients are served as ever.
    encwire_test::raw_peer_t direct(port);
    direct.send(request(11));
    served(direct, 11);

    EXPECT_EQ(log.count("opened 192.0.2.7:4242 through 127.0.0.2:"), 1u) << log.all();
    EXPECT_EQ(log.count("opened 192.0.2.8:4243 through 127.0.0.2:"), 1u) << log.all();
    EXPECT_EQ(log.count("refused 192.0.2.7:999 (through 127.0.0.2:"), 1u) << log.all();
    EXPECT_EQ(log.count(", the balancer's own"), 1u) << log.all();
    std::string const text = server.server().metrics_text();
    EXPECT_EQ(sample(text, R"(encwire_connections_refused_total{reason="per_peer_cap"})"), 1);
    EXPECT_EQ(sample(text, R"(encwire_connection_closes_total{reason="refused"})"), 1);
}

// A plain TCP client for the metrics endpoint.
class http_client_t {
  public:
    explicit http_client_t(vexo::endpoint_t const& to) {
        vexo::socket_layer_t sockets;
        connection_ = sockets.connect(to);
        connection_.set_receive_timeout(10s);
    }
    void send(std::string const& text) {
        connection_.send_all(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    }
    // Everything until the server closes (or resets); "" for nothing.
    std::string receive_all() {
        std::string text;
        std::uint8_t byte = 0;
        try {
            // Reads one byte at a time so that whatever came before a reset is kept: the exception
            // ends the loop, not the text gathered so far.
            while (connection_.receive_exact(&byte, 1)) {
                text += static_cast<char>(byte);
            }
        } catch (vexo::network_error_t const&) {
        }
        return text;
    }

  private:
    vexo::connection_t connection_;
};

TEST(metrics, the_endpoint_answers_get_metrics_and_bounds_every_other_scraper) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.metrics_listen = "127.0.0.1:0";
    running_server_t server(
        options,
        [](auto const& params, auto const& responder) { responder.answer(headers_of(params)); },
        log);
    ASSERT_EQ(server.server().metrics_endpoints().size(), 1u);
    vexo::endpoint_t const at = server.server().metrics_endpoints().front();
    struct case_t {
        char const* name;
        std::string request;
        char const* status_line;
        char const* contains;
    };
    // An empty `contains` is found in any text, so those cases check the status line alone.
    case_t const cases[] = {
        {"GET /metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "\nencwire_connections_open "},
        {"a query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Content-Type: text/plain; version=0.0.4"},
        {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", ""},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET"},
        {"no request line", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
        {"a request past 8 KiB",
         "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
        {"headers that never end", "GET /metrics HTTP/1.1\r\n" + std::string(20000, 'b'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        http_client_t client(at);
        try {
            client.send(c.request);
        } catch (vexo::network_error_t const&) {
            // Closed while the flood was still being sent.
        }
        std::string const answer = client.receive_all();
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find(c.contains), std::string::npos) << answer.substr(0, 400);
    }
    // Stalled scrapers: the first ones hold the few places until their
    // deadline, the rest are closed at once; the service serves throughout.
    std::vector<std::unique_ptr<http_client_t>> stalled;
    // Each sends part of a request line and then stays silent, so its place is held until the
    // endpoint gives up on it.
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<http_client_t>(at));
        stalled.back()->send("GET /metr");
    }
    // Gives the endpoint time to accept all four, so that the next scraper is the one that finds
    // no place.
    std::this_thread::sleep_for(100ms);
    {
        http_client_t over(at);
        EXPECT_EQ(over.receive_all(), "") << "a fifth scraper was served";
    }
    vexo::connection_t service = server.connect();
    // Started after that pause, so the time measured is a little shorter than the time the first
    // scraper was really held; the lower bound leaves room for it.
    auto const start = clock_type::now();
    EXPECT_TRUE(exchange(service, 4).ok());
    EXPECT_LT(clock_type::now() - start, 1s);
    // Blocks until the endpoint closes the stalled connection. The empty text shows that half a
    // request gets no answer at all.
    EXPECT_EQ(stalled.front()->receive_all(), "");
    auto const held = clock_type::now() - start;
    EXPECT_GT(held, 4s) << "closed before its deadline";
    EXPECT_LT(held, 7s) << "held past its deadline";
    // Each is counted as it is closed: wait for all of them before the count.
    for (auto const& scraper : stalled) {
        EXPECT_EQ(scraper->receive_all(), "");
    }
    // With the stalled scrapers gone their places are free again, so a proper request is served
    // and its text carries the counts.
    http_client_t after(at);
    after.send("GET /metrics HTTP/1.1\r\n\r\n");
    std::string const text = after.receive_all();
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_GE(sample(text, "encwire_metrics_scrapes_refused_total"),
              5);  // 4 stalled, 1 over, 2 large
}

// A raw socket of the test's, closed at the end of the scope.
struct raw_socket_t {
    // Opened as the object is made; -1 on failure, which the test checks before using it.
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    raw_socket_t() = default;
    // A copy would close the same descriptor a second time, and by then the number could belong to
    // something else.
    raw_socket_t(raw_socket_t const&) = delete;
    raw_socket_t& operator=(raw_socket_t const&) = delete;
    ~raw_socket_t() { ::close(fd); }
};

// Processor time this process has used, user and system.
std::chrono::microseconds processor_time() {
    // RUSAGE_SELF covers all threads of the process, so the server's loop is included. Seconds and
    // microseconds are added apart: 1.2 s user and 0.3 s system give 1,500,000 us.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Out of descriptors with a scraper waiting: the endpoint rests instead of
// failing its accept again and again on the loop the signals are handled on.
TEST(metrics, the_endpoint_rests_while_the_process_has_no_descriptors) {
    log_lines_t log;
    encwire::server_options_t options;
    options.handler_threads = 0;
    options.metrics_listen = "127.0.0.1:0";
    running_server_t server(
        options,
        [](auto const& params, auto const& responder) { responder.answer(headers_of(params)); },
        log);
    ASSERT_EQ(server.server().metrics_endpoints().size(), 1u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.server().metrics_endpoints().front().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Created while descriptors can still be had. Connecting it later needs no new one on this
    // side.
    raw_socket_t const scraper;
    ASSERT_GE(scraper.fd, 0);

    // Kept so that the limit can be put back for the rest of the process.
    rlimit const before = [] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit;
    }();
    std::vector<int> filler;
    {
        // F_DUPFD_CLOEXEC returns the lowest free number, which is closed again right away. If
        // that is 12, the limit becomes 268 and the loop below has a few hundred numbers to fill
        // at most, however high the original limit was.
        int const lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        // Only the soft limit changes. The hard limit stays, so an unprivileged process can raise
        // the soft one again.
        rlimit lowered = before;
        lowered.rlim_cur = static_cast<rlim_t>(lowest) + 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        int fd = 0;
        // Duplicates standard input until the kernel refuses, which is the state the test wants:
        // no number left for an accept. The size check is a second stop.
        while ((fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && filler.size() < 4096) {
            filler.push_back(fd);
        }
    }
    // The kernel completes the handshake and queues the connection, so this succeeds although the
    // server has no descriptor to accept it with.
    ASSERT_EQ(::connect(scraper.fd, reinterpret_cast<sockaddr const*>(&address), sizeof address),
              0);
    // The test thread sleeps through the measured half second, so the time spent is nearly all the
    // server's.
    auto const start = processor_time();
    std::this_thread::sleep_for(500ms);
    auto const spent = processor_time() - start;
    // The descriptors and the limit are restored before anything is checked, so a failed check
    // does not leave the process without them.
    for (int fd : filler) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    // A loop takes what it is given of the 500 ms; a rest, a few tries.
    EXPECT_LT(spent.count(), 100000) << "us of processor time: the accept failed in a loop";

    // With descriptors again, the waiting scraper is served.
    std::string const request = "GET /metrics HTTP/1.1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
    // test process.
    ASSERT_EQ(::send(scraper.fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The endpoint may still be resting when the request is sent; ten seconds lets it resume and
    // keeps a failure from hanging the test.
    timeval const wait{10, 0};
    ::setsockopt(scraper.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[16] = {};
    // "HTTP/1.1 200 OK" is 15 characters long. MSG_WAITALL asks for all of them in one call, and
    // the 16th byte of the zeroed array ends the string.
    EXPECT_EQ(::recv(scraper.fd, head, 15, MSG_WAITALL), 15);
    EXPECT_EQ(std::string(head), "HTTP/1.1 200 OK");
}

// Peers that leave while their requests are at the handler give their
// places in flight back, however they leave and whenever the handler is
// done with them: the gauge reads 0 after they have gone and a new request
// is served. A place lost there would, once max_in_flight of them are, stall
// every connection of the service.
TEST(server, the_places_in_flight_of_peers_that_leave_mid_handler_come_back) {
    struct case_t {
        char const* name;
        bool reset;     // else an end of stream
        bool answered;  // late, to nobody; else never, past the handler's deadline
        // A place to spare keeps the connections read, so that the service
        // sees them go before the late answers; with none it reads nothing
        // more and may see it only when it answers.
        std::size_t max_in_flight;
    };
    case_t const cases[] = {
        {"closed, seen to go, answered late", false, true, 4},
        {"reset, seen to go, answered late", true, true, 4},
        {"closed, every place taken, answered late", false, true, 3},
        {"reset, every place taken, answered late", true, true, 3},
        {"closed, every place taken, never answered", false, false, 3},
        {"reset, every place taken, never answered", true, false, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<encwire::session_params_t, encwire::responder_t>> held;
        bool answer_at_once = false;
        encwire::server_options_t options;
        options.handler_threads = 1;
        options.max_in_flight = c.max_in_flight;
        options.handler_timeout = c.answered ? 30s : 300ms;
        running_server_t server(
            options,
            [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                std::lock_guard<std::mutex> lock(mutex);
                if (answer_at_once) {
                    return responder.answer(headers_of(params));
                }
                held.emplace_back(params, responder);
                changed.notify_all();
            },
            log);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        {
            // Two requests from one peer, one from another.
            std::vector<std::unique_ptr<raw_socket_t>> peers;
            for (std::uint32_t requests : {2u, 1u}) {
                peers.push_back(std::make_unique<raw_socket_t>());
                int const fd = peers.back()->fd;
                ASSERT_EQ(
                    ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
                vexo::bytes_t frames;
                for (std::uint32_t r = 0; r < requests; ++r) {
                    encwire::append_request(frames, params_of(r));
                }
                ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(frames.size()));
                if (c.reset) {
                    linger const abort{1, 0};  // close() then resets
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
            }
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held.size() == 3; }));
        }                                             // both leave
        bool const seen_to_go = c.max_in_flight > 3;  // a place beyond the three requests
        if (c.answered) {
            for (auto const until = clock_type::now() + 5s;
                 seen_to_go && clock_type::now() < until;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (std::all_of(held.begin(), held.end(), [](auto const& request) {
                            return request.second.peer_gone();
                        })) {
                        break;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (auto const& [params, responder] : held) {
                EXPECT_TRUE(!seen_to_go || responder.peer_gone());
                responder.answer(headers_of(params));
            }
        }
        double in_flight = -1;
        for (auto const until = clock_type::now() + 10s; clock_type::now() < until;) {
            in_flight =
                sample(server.server().metrics_text(), "encwire_handler_requests_in_flight");
            if (in_flight == 0) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(in_flight, 0) << log.all();
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer_at_once = true;
        }
        vexo::connection_t next = server.connect();
        next.set_receive_timeout(5s);
        EXPECT_EQ(exchange(next, 7).headers(), headers_of(params_of(7))) << log.all();
    }
}

}  // namespace
