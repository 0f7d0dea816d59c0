// encwire::async_client_t: a table of call outcomes against the real
// service and against peers that misbehave (silent, closing inside a reply,
// answering out of step, answering a call never made, an old service that
// answers calls "malformed"), each outcome reaching its own call; a slow
// call beside fast ones; the deadline that travels; the bound on calls
// outstanding; close, from a completion too; and many threads calling
// while it closes (also run under ThreadSanitizer).

#include <encwire/async_client.hpp>
#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>

#include "support/running_server.hpp"
#include "support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;

std::string tool;  // the encwire tool of this build, from the command line

encwire::sample_headers_t headers_of(std::uint32_t bitrate) {
    encwire::sample_headers_t headers;
    headers.header_1 = {static_cast<std::uint8_t>(bitrate),
                        static_cast<std::uint8_t>(bitrate >> 8)};
    return headers;
}

encwire::session_params_t params_of(std::uint32_t bitrate) {
    encwire::session_params_t params;
    params.common.bitrate = bitrate;
    return params;
}

// A frame a peer read: a call (its id) or a plain request, and its session.
struct read_t {
    std::optional<std::uint64_t> call;
    std::uint32_t bitrate = 0;
};

// A peer's side of one connection, blocking.
class peer_side_t {
  public:
    explicit peer_side_t(vexo::connection_t& connection) : connection_(connection) {}

    // The next frame; none when the client has gone.
    std::optional<read_t> next() {
        std::optional<bytes_t> frame;
        try {
            frame = connection_.receive_frame(encwire::request_limit);
        } catch (std::exception const&) {
            return std::nullopt;
        }
        if (!frame) {
            return std::nullopt;
        }
        vexo::byte_view_t const payload{frame->data(), frame->size()};
        if (encwire::is_call_request(payload)) {
            auto const call = encwire::parse_call_request(payload);
            return read_t{call.call_id, encwire::parse_request(call.request).common.bitrate};
        }
        return read_t{std::nullopt, encwire::parse_request(payload).common.bitrate};
    }

    // The service's answer to `request`: its headers, or by a writer's own
    // reply (a call's by its id).
    void answer(read_t const& request) {
        bytes_t out;
        if (request.call) {
            encwire::append_call_reply(out, *request.call, headers_of(request.bitrate));
        } else {
            encwire::append_reply(out, headers_of(request.bitrate));
        }
        send(out);
    }

    void send(bytes_t const& bytes) { connection_.send_all(bytes.data(), bytes.size()); }

  private:
    vexo::connection_t& connection_;
};

using behave_t = std::function<void(peer_side_t&, std::size_t connection)>;

// A listener on loopback whose every connection runs `behave` on a thread
// of its own, told its number.
class fake_service_t {
  public:
    explicit fake_service_t(behave_t behave)
        : listener_(sockets_.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0))),
          thread_([this, behave = std::move(behave)] {
              listener_.set_accept_timeout(10s);
              for (std::size_t i = 0; !stopping_; ++i) {
                  try {
                      auto connection = std::make_shared<vexo::connection_t>(listener_.accept());
                      if (stopping_) {
                          return;
                      }
                      connection->set_receive_timeout(10s);
                      std::lock_guard<std::mutex> const lock(mutex_);
                      served_.emplace_back([connection, behave, i] {
                          peer_side_t side(*connection);
                          try {
                              behave(side, i);
                          } catch (std::exception const&) {
                              // The client went first.
                          }
                      });
                  } catch (std::exception const&) {
                      // None came within the accept's timeout.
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
        }
        thread_.join();
        for (auto& served : served_) {
            served.join();
        }
    }

    vexo::endpoint_t endpoint() const { return listener_.local_endpoint(); }

  private:
    vexo::socket_layer_t sockets_;
    vexo::listener_t listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

// Reads `count` frames from a connection.
std::vector<read_t> read_frames(peer_side_t& side, std::size_t count) {
    std::vector<read_t> frames;
    while (frames.size() < count) {
        auto frame = side.next();
        if (!frame) {
            break;
        }
        frames.push_back(*frame);
    }
    return frames;
}

void until_the_client_goes(peer_side_t& side) {
    while (side.next()) {
    }
}

// What a call must end with.
struct expected_t {
    enum kind_t { headers, rejected, timed_out, protocol, closed_without_reply } kind = headers;
    std::string text = {};  // the rejection's
};

std::string outcome_name(std::future<encwire::reply_t>& future) {
    try {
        auto const reply = future.get();
        return reply.ok() ? "headers " + std::to_string(reply.headers().header_1.at(0))
                          : "rejected: " + std::string(reply.text());
    } catch (encwire::closed_without_reply_error_t const&) {
        return "closed without reply";
    } catch (vexo::network_error_t const& error) {
        return error.code() == std::errc::timed_out ? "timed out" : error.what();
    } catch (encwire::protocol_error_t const&) {
        return "protocol error";
    } catch (std::exception const& error) {
        return error.what();
    }
}

std::string expected_name(expected_t const& e, std::uint32_t bitrate) {
    switch (e.kind) {
        case expected_t::headers:
            return "headers " + std::to_string(bitrate);
        case expected_t::rejected:
            return "rejected: " + e.text;
        case expected_t::timed_out:
            return "timed out";
        case expected_t::protocol:
            return "protocol error";
        case expected_t::closed_without_reply:
            return "closed without reply";
    }
    return "";
}

encwire::retry_policy_t quick_retries(unsigned int attempts) {
    encwire::retry_policy_t policy;
    policy.attempts = attempts;
    policy.initial_backoff = 1ms;
    policy.max_backoff = 10ms;
    policy.jitter = encwire::jitter_t::none;
    return policy;
}

// Four calls (bitrates 1 to 4) in flight at once, each ending as its row
// says: each outcome reaches its own call, none another's.
TEST(async_client, every_outcome_reaches_its_own_call) {
    struct case_t {
        char const* name;
        behave_t peer;  // none: the real service
        std::vector<expected_t> expected;
        std::chrono::milliseconds timeout = 10s;
        encwire::repeat_t repeat = encwire::repeat_t::unsafe;
    };
    expected_t const ok;
    expected_t const timed_out{expected_t::timed_out};
    expected_t const protocol{expected_t::protocol};
    expected_t const closed{expected_t::closed_without_reply};
    // Closes without a reply on its first connection, serves on the next.
    behave_t const closes_first = [](peer_side_t& side, std::size_t connection) {
        auto const frames = read_frames(side, 4);
        if (connection == 0) {
            return;
        }
        for (auto const& frame : frames) {
            side.answer(frame);
        }
        until_the_client_goes(side);
    };
    std::vector<case_t> const cases = {
        {"the real service: one late from a timer, one rejected",
         nullptr,
         {ok, ok, {expected_t::rejected, "no 3"}, ok}},
        {"a silent peer",
         [](peer_side_t& side, std::size_t) { until_the_client_goes(side); },
         {timed_out, timed_out, timed_out, timed_out},
         300ms},
        {"answering out of step",
         [](peer_side_t& side, std::size_t) {
             auto const frames = read_frames(side, 4);
             for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
                 side.answer(*it);
             }
             until_the_client_goes(side);
         },
         {ok, ok, ok, ok}},
        {"a reply for a call never made",
         [](peer_side_t& side, std::size_t) {
             auto const frames = read_frames(side, 4);
             for (auto const& frame : frames) {
                 if (frame.bitrate == 1) {
                     side.answer(frame);
                 }
             }
             bytes_t stray;
             encwire::append_call_reply(stray, 99, headers_of(99));
             side.send(stray);
             until_the_client_goes(side);
         },
         {ok, protocol, protocol, protocol}},
        {"closing inside a reply",
         [](peer_side_t& side, std::size_t) {
             auto const frames = read_frames(side, 4);
             for (auto const& frame : frames) {
                 if (frame.bitrate == 1) {
                     side.answer(frame);
                 }
             }
             for (auto const& frame : frames) {
                 if (frame.bitrate == 2) {
                     bytes_t reply;
                     encwire::append_call_reply(reply, *frame.call, headers_of(2));
                     reply.resize(30);
                     side.send(reply);
                 }
             }
         },
         {ok, protocol, closed, closed}},
        {"an old service, which answers calls \"malformed\" in order",
         [](peer_side_t& side, std::size_t) {
             while (auto const frame = side.next()) {
                 if (frame->call) {
                     bytes_t reply;
                     encwire::append_refusal(
                         reply, encwire::request_error_t(encwire::reply_status_t::malformed, false,
                                                         "encwire: a message of type 5 where a "
                                                         "session request (type 1) was expected"));
                     side.send(reply);
                 } else {
                     side.answer(*frame);
                 }
             }
         },
         {ok, ok, ok, ok}},
        {"busy at first",
         [](peer_side_t& side, std::size_t) {
             std::map<std::uint32_t, bool> seen;
             while (auto const frame = side.next()) {
                 if (!seen[frame->bitrate]) {
                     seen[frame->bitrate] = true;
                     bytes_t reply;
                     encwire::append_call_busy(reply, *frame->call);
                     side.send(reply);
                 } else {
                     side.answer(*frame);
                 }
             }
         },
         {ok, ok, ok, ok}},
        {"closed without a reply, the calls unsafe",
         closes_first,
         {closed, closed, closed, closed}},
        {"closed without a reply, the calls safe",
         closes_first,
         {ok, ok, ok, ok},
         10s,
         encwire::repeat_t::safe},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire_test::log_lines_t log;
        std::vector<std::thread> timers;
        std::optional<fake_service_t> fake;
        std::optional<encwire_test::running_server_t> real;
        vexo::endpoint_t endpoint;
        if (c.peer) {
            endpoint = fake.emplace(c.peer).endpoint();
        } else {
            encwire::server_options_t options;
            options.handler_threads = 0;
            auto mutex = std::make_shared<std::mutex>();
            real.emplace(
                options,
                [&timers, mutex](encwire::session_params_t const& params,
                                 encwire::responder_t const& responder) {
                    auto const bitrate = params.common.bitrate;
                    if (bitrate == 3) {
                        return responder.reject("no 3");
                    }
                    if (bitrate == 2) {
                        std::lock_guard<std::mutex> const lock(*mutex);
                        timers.emplace_back([responder, bitrate] {
                            std::this_thread::sleep_for(100ms);
                            responder.answer(headers_of(bitrate));
                        });
                        return;
                    }
                    responder.answer(headers_of(bitrate));
                },
                log);
            endpoint = real->endpoint();
        }
        encwire::async_client_options_t options;
        options.timeout = c.timeout;
        options.retry = quick_retries(3);
        {
            encwire::async_client_t client({endpoint}, options);
            std::vector<std::future<encwire::reply_t>> futures;
            for (std::uint32_t bitrate = 1; bitrate <= 4; ++bitrate) {
                encwire::call_options_t call;
                call.repeat = c.repeat;
                futures.push_back(client.request(params_of(bitrate), call));
            }
            for (std::uint32_t bitrate = 1; bitrate <= 4; ++bitrate) {
                SCOPED_TRACE(bitrate);
                ASSERT_EQ(futures[bitrate - 1].wait_for(20s), std::future_status::ready);
                EXPECT_EQ(outcome_name(futures[bitrate - 1]),
                          expected_name(c.expected[bitrate - 1], bitrate));
            }
        }
        for (auto& timer : timers) {
            timer.join();
        }
        real.reset();
    }
}

// How often the client opens a connection to a service that cuts every one
// at once (a service at its connection cap, or restarting): a connection
// that ends is opened again after the reconnect backoff, and only while
// calls wait for it, never in a loop of its own.
TEST(async_client, a_service_that_cuts_every_connection_is_not_stormed) {
    std::atomic<std::size_t> accepted{0};
    fake_service_t cuts([&accepted](peer_side_t&, std::size_t) { ++accepted; });
    encwire::async_client_options_t options;
    options.retry = quick_retries(100);
    options.retry.initial_backoff = 100ms;
    options.retry.max_backoff = 100ms;
    encwire::async_client_t client({cuts.endpoint()}, options);
    // Idle: the first opening, cut, and then none until a call comes.
    auto const idle_until = std::chrono::steady_clock::now() + 1s;
    while (accepted == 0 && std::chrono::steady_clock::now() < idle_until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(accepted.load(), 1u) << "the pool never opened";
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(accepted.load(), 3u) << "opened again and again with no call waiting";
    // A call: its attempts, each after a wait of the backoff's at most.
    auto const before = accepted.load();
    encwire::call_options_t call;
    call.timeout = 1s;
    call.repeat = encwire::repeat_t::safe;  // tried again whether or not it left
    auto reply = client.request(params_of(1), call);
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_NE(outcome_name(reply), "headers 1");
    // A second of 100 ms waits: about ten openings.
    EXPECT_LE(accepted.load() - before, 30u);
}

// A wait longer than the clock counts (between attempts, or before the
// pool opens again) ends after the call's deadline: the call fails with
// its first error, or by its deadline, never tried again at a time that
// overflowed into the past.
TEST(async_client, a_wait_beyond_the_clock_is_past_the_deadline) {
    std::optional<vexo::endpoint_t> closed_port;
    {
        fake_service_t gone([](peer_side_t&, std::size_t) {});
        closed_port = gone.endpoint();
    }
    encwire::async_client_options_t options;
    options.retry = quick_retries(2);
    options.retry.initial_backoff = std::chrono::hours(24 * 365 * 1000);
    options.retry.max_backoff = options.retry.initial_backoff;
    options.timeout = 1s;
    encwire::async_client_t client({*closed_port}, options);
    auto reply = client.request(params_of(1));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    try {
        reply.get();
        ADD_FAILURE() << "served by a closed port";
    } catch (vexo::network_error_t const& error) {
        // Refused at its one attempt, or waiting for the pool to open again.
        EXPECT_TRUE(error.code() == std::errc::connection_refused ||
                    error.code() == std::errc::timed_out)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find("attempts"), std::string::npos) << error.what();
    }
}

// Against `encwire serve` of this build, as a process: calls, their replies
// by id, and the plain requests of the blocking client beside them.
TEST(async_client, encwire_serve_answers_calls_and_the_blocking_client_beside_them) {
    if (tool.empty()) {
        GTEST_SKIP() << "no encwire tool given";
    }
    encwire_test::service_process_t service(tool);
    ASSERT_NE(service.port(), 0) << service.err();
    encwire::async_client_options_t options;
    options.connections = 2;
    encwire::async_client_t client(service.address(), options);
    std::vector<std::future<encwire::reply_t>> futures;
    for (std::uint32_t bitrate = 1; bitrate <= 64; ++bitrate) {
        futures.push_back(client.request(params_of(bitrate)));
    }
    encwire::client_t blocking(service.address(), 5s);
    auto const plain = blocking.request(params_of(7));
    ASSERT_TRUE(plain.ok());
    for (std::uint32_t bitrate = 1; bitrate <= 64; ++bitrate) {
        auto const reply = futures[bitrate - 1].get();
        ASSERT_TRUE(reply.ok()) << reply.text();
        // encwire serve's answer is a pure function of the session.
        EXPECT_EQ(reply, blocking.request(params_of(bitrate)));
    }
}

// A call held by its handler holds no other: the fast ones all finish while
// it waits, which in-order replies would not allow.
TEST(async_client, a_slow_call_never_holds_a_fast_one) {
    std::mutex mutex;
    std::optional<encwire::responder_t> slow;
    encwire::server_options_t server_options;
    server_options.handler_threads = 0;
    encwire_test::log_lines_t log;
    encwire_test::running_server_t server(
        server_options,
        [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            if (params.common.bitrate == 1) {
                std::lock_guard<std::mutex> const lock(mutex);
                slow = responder;
                return;
            }
            responder.answer(headers_of(params.common.bitrate));
        },
        log);
    encwire::async_client_t client({server.endpoint()});
    auto held = client.request(params_of(1));
    std::vector<std::future<encwire::reply_t>> fast;
    for (std::uint32_t bitrate = 2; bitrate <= 31; ++bitrate) {
        fast.push_back(client.request(params_of(bitrate)));
    }
    for (auto& future : fast) {
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "held by the slow call";
        EXPECT_TRUE(future.get().ok());
    }
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> const lock(mutex);
        ASSERT_TRUE(slow);
        slow->answer(headers_of(1));
    }
    EXPECT_EQ(held.get().headers(), headers_of(1));
}

// The service's deadline for a call is what is left of the caller's: the
// handler sees it.
TEST(async_client, the_deadline_travels_with_the_call) {
    std::promise<std::chrono::steady_clock::duration> seen;
    encwire::server_options_t server_options;
    server_options.handler_threads = 0;
    encwire_test::log_lines_t log;
    encwire_test::running_server_t server(
        server_options,
        [&](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            seen.set_value(responder.deadline() - std::chrono::steady_clock::now());
            responder.answer(headers_of(params.common.bitrate));
        },
        log);
    encwire::async_client_t client({server.endpoint()});
    encwire::call_options_t call;
    call.timeout = 2s;
    EXPECT_TRUE(client.request(params_of(1), call).get().ok());
    auto const left = seen.get_future().get();
    EXPECT_LE(left, 2s);
    EXPECT_GT(left, 1s);  // not the service's own 30 s
}

// A stream to a service that takes nothing until told to, with nothing
// held for it in between (no kernel's buffers): the largest write offered
// to it is what its client held to send. Its descriptor is the write end
// of a pipe kept full until then, so that the client waits without
// spinning; it never has anything to read.
class valve_stream_t final : public encwire::stream_t {
  public:
    struct state_t {
        std::atomic<bool> taking{false};
        std::atomic<std::size_t> largest_offer{0};
        std::atomic<std::size_t> offers{0};
        int pipe_read = -1;  // drained to let the client write
    };

    valve_stream_t(vexo::endpoint_t const& to, std::shared_ptr<state_t> state)
        : to_(to), state_(std::move(state)) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        state_->pipe_read = ends[0];
        write_end_ = ends[1];
        char const fill[4096] = {};
        while (::write(write_end_, fill, sizeof fill) > 0) {
        }
    }
    ~valve_stream_t() override { close(); }

    vexo::endpoint_t const& peer() const noexcept override { return to_; }
    int descriptor() const noexcept override { return write_end_; }
    encwire::wait_t open_step() override { return encwire::wait_t::nothing; }
    deadline_t open_deadline() const noexcept override { return std::nullopt; }
    encwire::stream_io_t read_some(std::uint8_t*, std::size_t) override {
        return {0, encwire::wait_t::readable};  // a write end is never readable
    }
    encwire::stream_io_t write_some(std::uint8_t const*, std::size_t size) override {
        std::size_t seen = state_->largest_offer.load();
        while (size > seen && !state_->largest_offer.compare_exchange_weak(seen, size)) {
        }
        ++state_->offers;
        if (state_->taking) {
            return {size, encwire::wait_t::nothing};
        }
        return {0, encwire::wait_t::writable};
    }
    bool is_quiet() override { return true; }
    void close() noexcept override {
        if (write_end_ >= 0) {
            ::close(write_end_);
            write_end_ = -1;
        }
    }

  private:
    vexo::endpoint_t to_;
    std::shared_ptr<state_t> state_;
    int write_end_ = -1;
};

class valve_connector_t final : public encwire::connector_t {
  public:
    explicit valve_connector_t(std::shared_ptr<valve_stream_t::state_t> state)
        : state_(std::move(state)) {}
    std::unique_ptr<encwire::stream_t> connect(vexo::endpoint_t const& to,
                                               encwire::stream_t::deadline_t) const override {
        return std::make_unique<valve_stream_t>(to, state_);
    }

  private:
    std::shared_ptr<valve_stream_t::state_t> state_;
};

// A service that takes nothing (hung, or holding every place): a call given
// up before its frame has left keeps its place on the connection until it
// leaves, so that what the client holds to send stays within its calls in
// flight, rather than growing by a connection's worth at every deadline.
TEST(async_client, calls_given_up_unsent_keep_the_output_within_its_bound) {
    constexpr std::size_t in_flight = 64;
    constexpr std::size_t rounds = 20;
    auto const state = std::make_shared<valve_stream_t::state_t>();
    encwire::async_client_options_t options;
    options.max_in_flight_per_connection = in_flight;
    options.max_outstanding = in_flight;
    options.connector = std::make_shared<valve_connector_t>(state);
    encwire::async_client_t client({vexo::endpoint_t::ipv4({127, 0, 0, 1}, 9)}, options);
    encwire::call_options_t quick;
    quick.timeout = 5ms;
    for (std::size_t round = 0; round < rounds; ++round) {
        std::vector<std::future<encwire::reply_t>> futures;
        for (std::size_t i = 0; i < in_flight; ++i) {
            futures.push_back(client.request(params_of(1), quick));
        }
        // Their errors are not read: ThreadSanitizer cannot see that the
        // client's thread, freeing one after, is ordered by its count.
        for (auto& future : futures) {
            EXPECT_THROW(future.get(), vexo::network_error_t);
        }
    }
    // Let it write: it offers all it held.
    std::size_t const offers = state->offers;
    state->taking = true;
    char drained[4096];
    while (::read(state->pipe_read, drained, sizeof drained) > 0) {
    }
    auto const until = std::chrono::steady_clock::now() + 10s;
    while (state->offers == offers && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(state->offers.load(), offers);
    bytes_t frame;
    encwire::append_call_request(frame, 1, 5, params_of(1));
    EXPECT_LE(state->largest_offer.load(), in_flight * frame.size());
    client.close();
    ::close(state->pipe_read);
}

// Past the bound a call is refused at once, sending nothing; closing fails
// the calls outstanding and every later one.
TEST(async_client, the_bound_on_calls_refuses_at_once_and_close_fails_the_rest) {
    fake_service_t silent([](peer_side_t& side, std::size_t) { until_the_client_goes(side); });
    encwire::async_client_options_t options;
    options.max_outstanding = 3;
    encwire::async_client_t client({silent.endpoint()}, options);
    std::vector<std::future<encwire::reply_t>> futures;
    for (std::uint32_t bitrate = 1; bitrate <= 3; ++bitrate) {
        futures.push_back(client.request(params_of(bitrate)));
    }
    EXPECT_EQ(client.outstanding(), 3u);
    EXPECT_THROW(client.request(params_of(4)), encwire::too_many_calls_error_t);
    client.close();
    for (auto& future : futures) {
        EXPECT_THROW(future.get(), encwire::client_closed_error_t);
    }
    EXPECT_EQ(client.outstanding(), 0u);
    EXPECT_THROW(client.request(params_of(5)), encwire::client_closed_error_t);
    client.close();  // again: nothing more
}

// close() from a completion returns at once, and the other calls fail just
// after; no completion runs twice.
TEST(async_client, close_from_a_completion_fails_the_others_without_waiting) {
    fake_service_t first_only([](peer_side_t& side, std::size_t) {
        while (auto const frame = side.next()) {
            if (frame->bitrate == 1) {
                side.answer(*frame);
            }
        }
    });
    encwire::async_client_t client({first_only.endpoint()});
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, std::vector<std::string>> outcomes;
    for (std::uint32_t bitrate = 1; bitrate <= 5; ++bitrate) {
        client.request(params_of(bitrate), [&, bitrate](encwire::call_outcome_t const& outcome) {
            std::string what = "ok";
            try {
                outcome.get();
            } catch (encwire::client_closed_error_t const&) {
                what = "closed";
            } catch (std::exception const& error) {
                what = error.what();
            }
            if (bitrate == 1) {
                client.close();
            }
            std::lock_guard<std::mutex> const lock(mutex);
            outcomes[bitrate].push_back(what);
            changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return outcomes.size() == 5; }));
    EXPECT_EQ(outcomes[1], std::vector<std::string>{"ok"});
    for (std::uint32_t bitrate = 2; bitrate <= 5; ++bitrate) {
        EXPECT_EQ(outcomes[bitrate], std::vector<std::string>{"closed"}) << bitrate;
    }
}

// Many threads calling through one client while it closes: every call ends
// once, answered or closed, and close never hangs.
TEST(concurrency, async_client_many_threads_calling_while_it_closes) {
    encwire::server_options_t server_options;
    server_options.handler_threads = 2;
    encwire_test::log_lines_t log;
    encwire_test::running_server_t server(
        server_options,
        [](encwire::session_params_t const& params, encwire::responder_t const& responder) {
            responder.answer(headers_of(params.common.bitrate));
        },
        log);
    for (int round = 0; round < 3; ++round) {
        encwire::async_client_options_t options;
        options.connections = 2;
        options.max_in_flight_per_connection = 8;
        auto client = std::make_unique<encwire::async_client_t>(
            std::vector<vexo::endpoint_t>{server.endpoint()}, options);
        std::atomic<int> completions{0};
        std::atomic<int> twice{0};
        std::atomic<int> answered{0};
        std::atomic<int> refused{0};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        threads.reserve(8);
        std::vector<std::future<encwire::reply_t>> futures[4];
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t i = 1; i <= 100; ++i) {
                    try {
                        if (t % 2 == 0) {
                            futures[t / 2].push_back(client->request(params_of(i)));
                        } else {
                            auto done = std::make_shared<std::atomic<bool>>(false);
                            client->request(params_of(i),
                                            [&, done](encwire::call_outcome_t const&) {
                                                if (done->exchange(true)) {
                                                    ++twice;
                                                }
                                                ++completions;
                                            });
                        }
                        ++started;
                    } catch (encwire::client_closed_error_t const&) {
                        ++refused;
                    } catch (encwire::too_many_calls_error_t const&) {
                        ++refused;
                    }
                }
            });
        }
        // Closed while the calls come and go.
        while (started < 200 + round * 100) {
            std::this_thread::yield();
        }
        client->close();
        for (auto& thread : threads) {
            thread.join();
        }
        int callbacks_started = 0;
        for (auto& list : futures) {
            for (auto& future : list) {
                ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
                try {
                    future.get();
                    ++answered;
                } catch (encwire::client_closed_error_t const&) {
                }
            }
        }
        callbacks_started = started - static_cast<int>(futures[0].size() + futures[1].size() +
                                                       futures[2].size() + futures[3].size());
        client.reset();  // every completion has run by now
        EXPECT_EQ(completions, callbacks_started);
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(started + refused, 800);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc == 2) {
        tool = argv[1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
