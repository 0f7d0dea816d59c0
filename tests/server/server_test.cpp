// encwire::server_t in process, with handlers of the tests' own: replies in
// request order whatever order handlers finish in, the handler deadline, a
// handler that throws, answers twice, late or from another thread, a peer
// that leaves while its request is handled, a slow handler beside fast
// ones, and the bounds on requests in flight. Also run under
// ThreadSanitizer.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/message.hpp>
#include <vexo/socket_layer.hpp>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Headers that tell which request they answer: its bitrate.
encwire::sample_headers_t headers_of(encwire::session_params_t const& params) {
    encwire::sample_headers_t headers;
    auto const bitrate = params.common.bitrate;
    headers.header_1 = {static_cast<std::uint8_t>(bitrate),
                        static_cast<std::uint8_t>(bitrate >> 8)};
    return headers;
}

encwire::session_params_t params_of(std::uint32_t bitrate) {
    encwire::session_params_t params;
    params.common.bitrate = bitrate;
    return params;
}

vexo::bytes_t request_of(std::uint32_t bitrate) {
    vexo::bytes_t message;
    vexo::encode_message_into(message, params_of(bitrate));
    return message;
}

// Lines the server logged.
class log_lines_t {
  public:
    encwire::log_sink_t sink() {
        return [this](encwire::log_level_t, std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::size_t count(std::string const& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](std::string const& line) { return line.find(part) != std::string::npos; }));
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (auto const& line : lines_) {
            text += line + '\n';
        }
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A server on a free loopback port, run on a thread of its own until the
// end of the scope.
class running_server_t {
  public:
    running_server_t(encwire::server_options_t options, encwire::handler_t handler,
                     log_lines_t& log)
        : server_(with(std::move(options), log), std::move(handler)),
          thread_([this] { server_.run(); }) {}
    running_server_t(running_server_t const&) = delete;
    running_server_t& operator=(running_server_t const&) = delete;
    ~running_server_t() {
        server_.stop();
        thread_.join();
    }

    vexo::endpoint_t endpoint() const {
        for (auto const& endpoint : server_.endpoints()) {
            if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
                return endpoint;
            }
        }
        return server_.endpoints().front();
    }

    vexo::connection_t connect() const {
        vexo::socket_layer_t sockets;
        vexo::connection_t connection = sockets.connect(endpoint());
        connection.set_receive_timeout(10s);
        return connection;
    }

  private:
    static encwire::server_options_t with(encwire::server_options_t options, log_lines_t& log) {
        options.port = 0;
        options.handle_signals = false;
        options.log = log.sink();
        return options;
    }

    encwire::server_t server_;
    std::thread thread_;
};

encwire::reply_t receive(vexo::connection_t& connection) {
    auto const frame = connection.receive_frame(encwire::reply_limit);
    if (!frame) {
        throw std::runtime_error("the server closed the connection");
    }
    return encwire::parse_reply(frame->data(), frame->size());
}

encwire::reply_t exchange(vexo::connection_t& connection, std::uint32_t bitrate) {
    connection.send_frame(request_of(bitrate));
    return receive(connection);
}

// Threads a test starts from its handlers, joined at the end.
class helpers_t {
  public:
    ~helpers_t() { join(); }
    void start(std::function<void()> run) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(run));
    }
    void join() {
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
            encwire::server_t server(options, [](auto const&, auto const&) {});
            ADD_FAILURE() << "made";
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    encwire::server_options_t forever;
    forever.idle_timeout = std::chrono::milliseconds::max();
    forever.handler_timeout = std::chrono::milliseconds::max();
    forever.handler_threads = 1;
    log_lines_t log;
    running_server_t server(
        forever,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            encwire::sample_headers_t headers;
            headers.header_1.assign(1, static_cast<std::uint8_t>(params.common.bitrate));
            responder.answer(headers);
        },
        log);
    encwire::client_t client({server.endpoint()}, 5s);
    auto const reply = client.request(params_of(7));
    ASSERT_TRUE(reply.accepted) << reply.rejection;
    EXPECT_EQ(reply.headers.header_1, vexo::bytes_t{7});
}

TEST(server, replies_leave_in_request_order_when_handlers_finish_out_of_order) {
    log_lines_t log;
    encwire::server_options_t options;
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
    for (std::uint32_t bitrate = 1; bitrate <= 3; ++bitrate) {
        connection.send_frame(request_of(bitrate));
    }
    for (std::uint32_t bitrate = 1; bitrate <= 3; ++bitrate) {
        auto const reply = receive(connection);
        ASSERT_TRUE(reply.accepted) << reply.rejection;
        EXPECT_EQ(reply.headers, headers_of(params_of(bitrate)));
    }
}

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
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        helpers_t helpers;
        encwire::server_options_t options;
        options.handler_threads = 2;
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
            EXPECT_TRUE(reply.accepted) << reply.rejection;
            EXPECT_EQ(reply.headers, headers_of(params_of(7)));
        } else {
            EXPECT_FALSE(reply.accepted);
            EXPECT_EQ(reply.rejection, c.rejection);
        }
        // The next request gets its own reply: nothing late or second in between.
        std::this_thread::sleep_for(*c.rejection != '\0' ? 300ms : 0ms);
        auto const next = exchange(connection, 8);
        EXPECT_TRUE(next.accepted) << next.rejection;
        EXPECT_EQ(next.headers, headers_of(params_of(8)));
        helpers.join();
        if (*c.logged != '\0') {
            EXPECT_EQ(log.count(c.logged), 1u) << log.all();
        }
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
        running_server_t server(
            options,
            [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
                {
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
                saw_gone = responder.peer_gone();
                changed.notify_all();
            },
            log);
        {
            vexo::connection_t connection = server.connect();
            connection.send_frame(request_of(1));
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started; }));
        }
        std::unique_lock<std::mutex> lock(mutex);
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
            if (params.common.bitrate == 1) {
                std::this_thread::sleep_for(1500ms);  // a real encoder's first session
            }
            responder.answer(headers_of(params));
        },
        log);
    vexo::connection_t slow = server.connect();
    for (int i = 0; i < 2; ++i) {
        slow.send_frame(request_of(1));
    }
    vexo::connection_t quiet = server.connect();
    auto worst = clock_type::duration::zero();
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto const sent = clock_type::now();
        auto const reply = exchange(quiet, 2 + i % 100);
        worst = std::max(worst, clock_type::now() - sent);
        ASSERT_TRUE(reply.accepted);
        std::this_thread::sleep_for(5ms);
    }
    double const worst_ms = std::chrono::duration<double, std::milli>(worst).count();
    EXPECT_LT(worst_ms, 100.0) << "a quiet client waited on a slow handler";
    EXPECT_TRUE(receive(slow).accepted);
    EXPECT_TRUE(receive(slow).accepted);
}

TEST(server, requests_in_flight_are_bounded_per_connection_and_in_all) {
    struct bound_case_t {
        char const* name;
        std::size_t per_connection;
        std::size_t in_all;
        std::size_t connections;
        std::size_t handled_while_held;  // handler calls before any answer
    };
    for (auto const& c :
         {bound_case_t{"per connection", 4, 1000, 1, 4}, bound_case_t{"in all", 100, 3, 2, 3}}) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        std::mutex mutex;
        std::vector<std::pair<encwire::session_params_t, encwire::responder_t>> held;
        bool answer_at_once = false;
        encwire::server_options_t options;
        options.handler_threads = 2;
        options.max_in_flight_per_connection = c.per_connection;
        options.max_in_flight = c.in_all;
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
        constexpr std::uint32_t per_peer = 10;
        std::vector<vexo::connection_t> connections;
        for (std::size_t i = 0; i < c.connections; ++i) {
            connections.push_back(server.connect());
            for (std::uint32_t r = 0; r < per_peer; ++r) {
                connections.back().send_frame(request_of(r));
            }
        }
        std::this_thread::sleep_for(300ms);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(held.size(), c.handled_while_held) << "reading did not stop while full";
            answer_at_once = true;
            for (auto const& [params, responder] : held) {
                responder.answer(headers_of(params));
            }
        }
        for (auto& connection : connections) {
            for (std::uint32_t r = 0; r < per_peer; ++r) {
                auto const reply = receive(connection);
                ASSERT_TRUE(reply.accepted);
                EXPECT_EQ(reply.headers, headers_of(params_of(r)));
            }
        }
    }
}

}  // namespace
