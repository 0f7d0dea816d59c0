// The asynchronous client: one thread runs an asio loop that waits on the
// streams' descriptors (their non-blocking steps say what they wait for)
// and one timer for every deadline. Everything below runs on that thread,
// but request(), which hands its call over under a lock, and close().

#include <encwire/async_client.hpp>
#include "exchange.hpp"
#include "retry_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

namespace encwire {

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

// Bytes read from one connection before the others get their turn.
constexpr std::size_t read_budget = std::size_t{256} * 1024;
// A frame's length, a message header and a call's id: where a call reply
// names its call.
constexpr std::size_t reply_head = vexo::frame_header_size + vexo::message_header_size + 8;

constexpr std::uint16_t call_reply_type = static_cast<std::uint16_t>(message_type_t::call_reply);
constexpr std::uint16_t reply_type = static_cast<std::uint16_t>(message_type_t::session_reply);

std::exception_ptr closed_error() {
    return std::make_exception_ptr(
        client_closed_error_t("encwire: the client was closed before the call finished"));
}

std::exception_ptr protocol_failure(std::string const& what) {
    return std::make_exception_ptr(protocol_error_t(what));
}

// A call's error after `attempts`, worded as client_t words it.
std::exception_ptr after_attempts(std::exception_ptr const& error, unsigned int attempts) {
    try {
        std::rethrow_exception(error);
    } catch (service_busy_error_t const& busy) {
        if (attempts > 1) {
            return std::make_exception_ptr(service_busy_error_t(
                busy.what() + (" (" + std::to_string(attempts) + " attempts)")));
        }
    } catch (vexo::network_error_t const& failed) {
        try {
            detail::rethrow_after(failed, attempts);
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {
    }
    return error;
}

bool is_refusal(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (stream_error_t const& failed) {
        return failed.refused();
    } catch (...) {
        return false;
    }
}

// `wait` after `from`, or the clock's last time when that is beyond what
// it counts: a backoff may be drawn up to 2^52 ms, far past the clock's
// nanoseconds.
time_point after(time_point from, std::chrono::milliseconds wait) noexcept {
    auto const room =
        std::chrono::duration_cast<std::chrono::milliseconds>(time_point::max() - from);
    return wait >= room ? time_point::max() : from + wait;
}

// The unsigned little-endian integer of `bytes` bytes at `at`.
std::uint64_t little_endian(std::uint8_t const* at, int bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

struct connection_t;
struct call_t;
using call_ptr = std::shared_ptr<call_t>;

struct call_t {
    call_t(session_params_t p, repeat_t r, retry_policy_t const& policy, std::uint64_t seed)
        : params(std::move(p)), repeat(r), backoff(policy, seed) {}

    session_params_t params;
    repeat_t repeat;
    backoff_t backoff;
    std::optional<time_point> deadline;
    std::promise<reply_t> promise;  // when on_done is empty
    completion_t on_done;
    unsigned int attempts = 0;
    std::exception_ptr last_error;  // of the last attempt that failed
    bool done = false;
    // On a connection: its id there, and whether its frame has all left.
    connection_t* on = nullptr;
    std::uint64_t id = 0;
    bool sent = false;
    // Given up by id before its frame had all left: it holds a place on the
    // connection until it has.
    bool holds_unsent_place = false;
    // Its places in the engine's deadlines and retry times.
    std::optional<std::multimap<time_point, call_t*>::iterator> deadline_entry;
    std::optional<std::multimap<time_point, call_t*>::iterator> retry_entry;
};

enum class state_t { closed, opening, open };

// One place of the pool and the connection in it.
struct connection_t {
    explicit connection_t(asio::io_context& io) : descriptor(io) {}

    state_t state = state_t::closed;
    std::unique_ptr<stream_t> stream;
    asio::posix::stream_descriptor descriptor;
    // Async waits of an earlier connection in this place do nothing.
    std::uint64_t generation = 0;
    bool waits_to_read = false;
    bool waits_to_write = false;
    bool reading_posted = false;
    // A frame came from the service on this connection.
    bool heard = false;
    // The service predates calls: plain requests, their replies in order.
    bool in_order = false;
    // The next connection here sends plain requests (the last one's service
    // answered calls "malformed").
    bool plain_next = false;
    std::size_t candidate = 0;  // the address tried, before one answered
    std::optional<time_point> reopen_at;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, call_ptr> calls;  // by id
    std::deque<call_ptr> order;                         // in order; none: given up
    vexo::bytes_t out;
    std::size_t out_at = 0;
    std::uint64_t queued = 0;                               // bytes ever put in out
    std::uint64_t written = 0;                              // bytes ever written
    std::deque<std::pair<std::uint64_t, call_ptr>> unsent;  // by where each frame ends
    // Calls given up by id whose frames have not all left: what the
    // connection holds to send stays within its calls in flight, whatever
    // a peer that takes nothing makes of their deadlines.
    std::size_t given_up_unsent = 0;
    vexo::frame_reader_t reader{reply_limit};
    std::array<std::uint8_t, reply_head> head{};  // the start of a frame that has not come whole
    std::size_t head_size = 0;

    std::size_t in_flight() const noexcept {
        return in_order ? order.size() : calls.size() + given_up_unsent;
    }
};

}  // namespace

call_outcome_t::call_outcome_t(reply_t reply) noexcept : reply_(std::move(reply)) {}

call_outcome_t::call_outcome_t(std::exception_ptr error) noexcept {
    error_.swap(error);
}

reply_t const& call_outcome_t::get() const {
    if (error_) {
        std::rethrow_exception(error_);
    }
    return *reply_;
}

too_many_calls_error_t::too_many_calls_error_t(std::string const& what)
    : std::runtime_error(what) {}

too_many_calls_error_t::~too_many_calls_error_t() = default;

client_closed_error_t::client_closed_error_t(std::string const& what) : std::runtime_error(what) {}

client_closed_error_t::~client_closed_error_t() = default;

struct async_client_t::engine_t : std::enable_shared_from_this<engine_t> {
    engine_t(std::vector<vexo::endpoint_t> endpoints, async_client_options_t opts)
        : options(std::move(opts)),
          candidates(std::move(endpoints)),
          timer(io),
          work(asio::make_work_guard(io)),
          reconnect(options.retry, 0) {
        if (!options.connector) {
            options.connector = tcp_connector();
        }
        seeds = detail::first_seed(options.retry, this);
        reconnect_seeds = detail::next_random(seeds);
        reconnect = backoff_t(options.retry, detail::next_random(reconnect_seeds));
        for (std::size_t i = 0; i < options.connections; ++i) {
            connections.push_back(std::make_unique<connection_t>(io));
        }
    }

    asio::io_context io;
    async_client_options_t options;
    std::vector<vexo::endpoint_t> candidates;
    std::optional<vexo::endpoint_t> peer;  // the address that answered
    std::vector<std::unique_ptr<connection_t>> connections;
    std::deque<call_ptr> queue;  // to send, oldest first
    std::multimap<time_point, call_t*> deadlines;
    std::multimap<time_point, call_t*> retries;
    std::unordered_map<call_t*, call_ptr> waiting;  // waiting for a retry
    asio::steady_timer timer;
    std::optional<time_point> armed_for;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::uint64_t seeds = 0;            // the calls' backoffs, under mutex
    std::uint64_t reconnect_seeds = 0;  // the openings', on the loop
    backoff_t reconnect;
    std::size_t cursor = 0;
    bool shut = false;
    std::array<std::uint8_t, 65536> buffer{};

    std::mutex mutex;
    std::vector<call_ptr> submitted;  // under mutex
    bool closed = false;              // under mutex
    std::atomic<std::size_t> outstanding{0};

    bool on_loop() noexcept { return io.get_executor().running_in_this_thread(); }

    // From request(): `call` joins the queue on the loop.
    void submit(call_ptr call) {
        bool first = false;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            if (closed) {
                throw client_closed_error_t("encwire: the client is closed");
            }
            submitted.push_back(std::move(call));
            first = submitted.size() == 1;
        }
        if (first) {
            asio::post(io, [self = shared_from_this()] { self->take_submitted(); });
        }
    }

    void take_submitted() {
        std::vector<call_ptr> taken;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            taken.swap(submitted);
        }
        if (shut) {
            for (auto const& call : taken) {
                finish(*call, closed_error());
            }
            return;
        }
        for (auto& call : taken) {
            if (call->deadline) {
                call->deadline_entry = deadlines.emplace(*call->deadline, call.get());
            }
            queue.push_back(std::move(call));
        }
        pump();
        arm();
    }

    // The call's end, once: its entries dropped, its outcome delivered.
    void finish(call_t& call, std::exception_ptr error, std::optional<reply_t> reply = {}) {
        if (call.done) {
            return;
        }
        call.done = true;
        if (call.deadline_entry) {
            deadlines.erase(*call.deadline_entry);
            call.deadline_entry.reset();
        }
        if (call.retry_entry) {
            retries.erase(*call.retry_entry);
            call.retry_entry.reset();
        }
        call.on = nullptr;
        // Room first, so that a completion may make the next call.
        outstanding.fetch_sub(1, std::memory_order_acq_rel);
        if (call.on_done) {
            try {
                call.on_done(reply ? call_outcome_t(std::move(*reply))
                                   : call_outcome_t(std::move(error)));
            } catch (...) {
                // A completion's own failure is its own.
            }
            call.on_done = nullptr;
        } else if (reply) {
            call.promise.set_value(std::move(*reply));
        } else {
            call.promise.set_exception(std::move(error));
        }
    }

    // A failed attempt: tried again after a wait when client_t's rule lets
    // it (it never left, or it is safe, or the service was busy), within
    // the attempts and the deadline; else the call fails.
    void retry_or_fail(call_ptr const& call, std::exception_ptr const& error, bool left,
                       bool retryable = true) {
        call->on = nullptr;
        call->sent = false;
        call->last_error = error;
        bool busy = false;
        try {
            std::rethrow_exception(error);
        } catch (service_busy_error_t const&) {
            busy = true;
        } catch (...) {
        }
        if (!retryable || is_refusal(error) || (left && !busy && call->repeat != repeat_t::safe) ||
            call->attempts >= options.retry.attempts) {
            return finish(*call, after_attempts(error, call->attempts));
        }
        auto const wait = call->backoff.next();
        time_point const at = after(clock_type::now(), wait);
        if (call->deadline && at >= *call->deadline) {
            return finish(*call, after_attempts(error, call->attempts));
        }
        call->retry_entry = retries.emplace(at, call.get());
        waiting.emplace(call.get(), call);
    }

    // Sends what the queue holds on the open connections with room, and
    // opens the closed ones while calls wait.
    void pump() {
        if (shut) {
            return;
        }
        while (!queue.empty() && queue.front()->done) {
            queue.pop_front();
        }
        std::size_t const n = connections.size();
        while (!queue.empty()) {
            connection_t* chosen = nullptr;
            for (std::size_t i = 0; i < n && chosen == nullptr; ++i) {
                connection_t& c = *connections[(cursor + i) % n];
                if (c.state == state_t::open &&
                    c.in_flight() < options.max_in_flight_per_connection) {
                    chosen = &c;
                    cursor = (cursor + i + 1) % n;
                }
            }
            if (chosen == nullptr) {
                break;
            }
            call_ptr call = std::move(queue.front());
            queue.pop_front();
            send(*chosen, call);
            while (!queue.empty() && queue.front()->done) {
                queue.pop_front();
            }
        }
        auto const now = clock_type::now();
        for (auto const& c : connections) {
            if (c->state == state_t::open && !c->out.empty()) {
                write(*c);
            }
            if (c->state == state_t::closed && (!queue.empty() || !c->reopen_at) &&
                (!c->reopen_at || *c->reopen_at <= now)) {
                open(*c);
            }
        }
    }

    void send(connection_t& c, call_ptr const& call) {
        std::size_t const before = c.out.size();
        try {
            if (c.in_order) {
                append_request(c.out, call->params);
                c.order.push_back(call);
            } else {
                std::uint32_t deadline_ms = 0;
                if (call->deadline) {
                    auto const left = std::chrono::ceil<std::chrono::milliseconds>(
                                          *call->deadline - clock_type::now())
                                          .count();
                    deadline_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                        left, 1, std::numeric_limits<std::uint32_t>::max()));
                }
                call->id = c.next_id++;
                append_call_request(c.out, call->id, deadline_ms, call->params);
                c.calls.emplace(call->id, call);
            }
        } catch (...) {
            c.out.resize(before);
            return finish(*call, std::current_exception());
        }
        ++call->attempts;
        call->on = &c;
        call->sent = false;
        c.queued += c.out.size() - before;
        c.unsent.emplace_back(c.queued, call);
    }

    // Every place, the connection in it open or opening, with its calls.
    template <class F>
    void each_call(connection_t& c, F&& f) {
        if (c.in_order) {
            for (auto const& call : c.order) {
                if (call) {
                    f(call);
                }
            }
        } else {
            // In the order they were sent.
            std::map<std::uint64_t, call_ptr> sorted(c.calls.begin(), c.calls.end());
            for (auto const& [id, call] : sorted) {
                f(call);
            }
        }
    }

    void open(connection_t& c) {
        c.reopen_at.reset();
        c.in_order = c.plain_next;
        c.plain_next = false;
        ++c.generation;
        vexo::endpoint_t const& to = peer ? *peer : candidates[c.candidate];
        std::optional<time_point> const open_by =
            options.timeout.count() > 0
                ? std::optional<time_point>(vexo::deadline_after(options.timeout))
                : std::nullopt;
        try {
            c.stream = options.connector->connect(to, open_by);
            c.descriptor.assign(c.stream->descriptor());
        } catch (...) {
            return opening_failed(c, std::current_exception());
        }
        c.state = state_t::opening;
        step_open(c);
        arm();
    }

    void step_open(connection_t& c) {
        wait_t wait = wait_t::nothing;
        try {
            wait = c.stream->open_step();
        } catch (...) {
            return opening_failed(c, std::current_exception());
        }
        if (wait != wait_t::nothing) {
            return wait_for(c, wait, [this, &c] { step_open(c); });
        }
        c.state = state_t::open;
        if (!peer) {
            peer = c.stream->peer();
        }
        if (c.stream->descriptor() != c.descriptor.native_handle()) {
            c.descriptor.release();
            c.descriptor.assign(c.stream->descriptor());
        }
        read(c);
        pump();
    }

    // An opening that failed: the next address, before one has answered;
    // else an attempt of every call waiting, when no other connection may
    // take them, and another opening after a wait.
    void opening_failed(connection_t& c, std::exception_ptr const& error) {
        drop(c);
        if (!peer && !is_refusal(error) && c.candidate + 1 < candidates.size()) {
            ++c.candidate;
            return open(c);
        }
        c.candidate = 0;
        bool const others = std::any_of(connections.begin(), connections.end(),
                                        [](auto const& o) { return o->state != state_t::closed; });
        if (!others) {
            std::deque<call_ptr> waiting_calls;
            waiting_calls.swap(queue);
            for (auto const& call : waiting_calls) {
                if (!call->done) {
                    ++call->attempts;
                    retry_or_fail(call, error, false);
                }
            }
        }
        c.reopen_at = after(clock_type::now(), reconnect.next());
        arm();
    }

    // A connection that ended before the service said anything on it (cut
    // at its cap, or while it restarts) is opened again after the reconnect
    // backoff and only for calls that wait, never in a loop of its own.
    void reopen_later_if_unheard(connection_t& c, bool heard) {
        if (!heard) {
            c.reopen_at = after(clock_type::now(), reconnect.next());
        }
    }

    // The connection closed here: its descriptor let go of (the stream
    // owns it), its waits ended.
    void drop(connection_t& c) noexcept {
        ++c.generation;
        if (c.descriptor.is_open()) {
            std::error_code ignored;
            c.descriptor.cancel(ignored);
            c.descriptor.release();
        }
        if (c.stream) {
            c.stream->close();
            c.stream.reset();
        }
        c.state = state_t::closed;
        c.waits_to_read = false;
        c.waits_to_write = false;
        c.reading_posted = false;
        c.heard = false;
        c.calls.clear();
        c.order.clear();
        c.out.clear();
        c.out_at = 0;
        c.queued = 0;
        c.written = 0;
        for (auto const& entry : c.unsent) {
            entry.second->holds_unsent_place = false;
        }
        c.unsent.clear();
        c.given_up_unsent = 0;
        c.reader = vexo::frame_reader_t(reply_limit);
        c.head_size = 0;
        c.next_id = 1;
    }

    // Runs `then` once the descriptor is ready as `wait` says, unless the
    // connection has been closed meanwhile.
    template <class F>
    void wait_for(connection_t& c, wait_t wait, F then) {
        std::uint64_t const generation = c.generation;
        auto const direction = wait == wait_t::readable ? asio::posix::descriptor_base::wait_read
                                                        : asio::posix::descriptor_base::wait_write;
        c.descriptor.async_wait(direction, [self = shared_from_this(), &c, generation,
                                            then = std::move(then)](std::error_code) {
            if (c.generation != generation || self->shut) {
                return;
            }
            then();
            self->arm();
        });
    }

    void write(connection_t& c) {
        if (c.waits_to_write || c.state != state_t::open) {
            return;
        }
        try {
            while (c.out_at < c.out.size()) {
                stream_io_t const moved =
                    c.stream->write_some(c.out.data() + c.out_at, c.out.size() - c.out_at);
                if (moved.size > 0) {
                    c.out_at += moved.size;
                    c.written += moved.size;
                    // A call whose frame has all gone has left: the service
                    // may act on it.
                    while (!c.unsent.empty() && c.unsent.front().first <= c.written) {
                        call_t& left = *c.unsent.front().second;
                        left.sent = true;
                        if (std::exchange(left.holds_unsent_place, false)) {
                            --c.given_up_unsent;
                        }
                        c.unsent.pop_front();
                    }
                    continue;
                }
                if (moved.wait == wait_t::nothing) {
                    throw std::logic_error("encwire: a stream's write moved nothing");
                }
                c.waits_to_write = true;
                wait_for(c, moved.wait, [this, &c] {
                    c.waits_to_write = false;
                    write(c);
                    pump();
                });
                break;
            }
        } catch (...) {
            return broken(c, std::current_exception(), false);
        }
        if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
        }
    }

    void read(connection_t& c) {
        if (c.waits_to_read || c.state != state_t::open) {
            return;
        }
        std::size_t taken = 0;
        std::uint64_t const generation = c.generation;
        try {
            for (;;) {
                stream_io_t const got = c.stream->read_some(buffer.data(), buffer.size());
                if (got.size == 0 && got.wait == wait_t::nothing) {
                    return ended(c);
                }
                if (got.size == 0) {
                    c.waits_to_read = true;
                    return wait_for(c, got.wait, [this, &c] {
                        c.waits_to_read = false;
                        read(c);
                    });
                }
                bool const kept = take(c, got.size);
                pump();
                if (!kept || c.generation != generation) {
                    return;  // closed, or given up, on what came
                }
                taken += got.size;
                if (taken >= read_budget) {
                    // The other connections get their turn first.
                    c.reading_posted = true;
                    asio::post(io_context(), [self = shared_from_this(), &c, generation] {
                        if (c.generation == generation && !self->shut) {
                            c.reading_posted = false;
                            self->read(c);
                            self->arm();
                        }
                    });
                    return;
                }
            }
        } catch (...) {
            if (c.generation == generation) {
                broken(c, std::current_exception(), false);
            }
        }
    }

    asio::io_context& io_context() noexcept { return io; }

    // The frames in `size` bytes just read; false when the connection was
    // closed on them.
    bool take(connection_t& c, std::size_t size) {
        std::uint64_t const generation = c.generation;
        c.reader.feed(buffer.data(), size);
        for (;;) {
            std::optional<vexo::byte_view_t> frame;
            try {
                frame = c.reader.next();
            } catch (vexo::parse_error_t const& error) {
                broken(c,
                       protocol_failure("encwire: the service's reply: " +
                                        detail::inner(error.what())),
                       true);
                return false;
            }
            if (!frame) {
                break;
            }
            handle(c, *frame);
            if (c.generation != generation || shut) {
                return false;
            }
        }
        // The start of the frame still coming, for the call it names.
        std::size_t const buffered = c.reader.buffered();
        if (buffered == 0) {
            c.head_size = 0;
        } else if (buffered <= size) {
            c.head_size = std::min(buffered, reply_head);
            std::memcpy(c.head.data(), buffer.data() + (size - buffered), c.head_size);
        } else if (c.head_size < reply_head) {
            std::size_t const more = std::min(size, reply_head - c.head_size);
            std::memcpy(c.head.data() + c.head_size, buffer.data(), more);
            c.head_size += more;
        }
        return true;
    }

    void handle(connection_t& c, vexo::byte_view_t payload) {
        if (!c.heard) {
            // The service answers: the next cut starts the backoff afresh.
            c.heard = true;
            reconnect = backoff_t(options.retry, detail::next_random(reconnect_seeds));
        }
        if (c.in_order) {
            if (c.order.empty()) {
                return broken(
                    c, protocol_failure("encwire: the service sent a reply to no request"), true);
            }
            call_ptr call = std::move(c.order.front());
            c.order.pop_front();
            if (call) {
                answered(call, payload);
            }
            return give_up_if_stuck(c);
        }
        std::uint16_t const type =
            has_message_header(payload)
                ? static_cast<std::uint16_t>(little_endian(payload.data + 2, 2))
                : reply_type;
        if (type == reply_type) {
            return predates_calls(c);
        }
        if (type != call_reply_type) {
            return broken(c,
                          protocol_failure("encwire: the service sent a message of type " +
                                           std::to_string(type) + " where a call reply was due"),
                          true);
        }
        call_reply_view_t view;
        try {
            view = parse_call_reply(payload);
        } catch (vexo::parse_error_t const& error) {
            return broken(
                c, protocol_failure("encwire: the service's reply: " + detail::inner(error.what())),
                true);
        }
        auto const found = c.calls.find(view.call_id);
        if (found == c.calls.end()) {
            if (view.call_id >= c.next_id) {
                return broken(
                    c,
                    protocol_failure("encwire: the service answered call " +
                                     std::to_string(view.call_id) + ", which was never made"),
                    true);
            }
            return;  // one given up at its deadline
        }
        call_ptr call = std::move(found->second);
        c.calls.erase(found);
        answered(call, view.reply);
    }

    // A reply message for `call`: its outcome, or another attempt for a
    // busy service.
    void answered(call_ptr const& call, vexo::byte_view_t reply) {
        call->on = nullptr;
        try {
            finish(*call, nullptr, parse_reply(reply));
        } catch (service_busy_error_t const&) {
            retry_or_fail(call, std::current_exception(), true);
        } catch (reply_error_t const&) {
            finish(*call, std::current_exception());
        } catch (vexo::parse_error_t const& error) {
            finish(*call, protocol_failure("encwire: the service's reply: " +
                                           detail::inner(error.what())));
        }
    }

    // A plain reply to a call: the service predates calls and answered
    // them all "malformed", no handler seeing them. They go again, first,
    // as plain requests on the next connection here, which stays in order.
    void predates_calls(connection_t& c) {
        std::vector<call_ptr> again;
        each_call(c, [&again](call_ptr const& call) { again.push_back(call); });
        drop(c);
        for (auto it = again.rbegin(); it != again.rend(); ++it) {
            --(*it)->attempts;  // answered unread: no attempt
            (*it)->on = nullptr;
            queue.push_front(*it);
        }
        c.plain_next = true;
        open(c);
    }

    // An in-order connection whose every place holds a call given up waits
    // for replies nobody wants: closed, to be opened again.
    void give_up_if_stuck(connection_t& c) {
        if (c.in_order && !c.order.empty() &&
            c.order.size() >= options.max_in_flight_per_connection &&
            std::all_of(c.order.begin(), c.order.end(), [](auto const& call) { return !call; })) {
            drop(c);
            pump();
        }
    }

    // The service closed the connection: between frames, its calls had no
    // reply; inside one, the call it answers had part of it.
    void ended(connection_t& c) {
        std::optional<std::uint64_t> cut;  // the call whose reply was cut
        bool const inside = c.reader.buffered() > 0;
        if (inside && !c.in_order && c.head_size == reply_head &&
            little_endian(c.head.data() + vexo::frame_header_size + 2, 2) == call_reply_type) {
            cut = little_endian(c.head.data() + vexo::frame_header_size + vexo::message_header_size,
                                8);
        }
        call_t const* front = nullptr;
        if (inside && c.in_order) {
            for (auto const& call : c.order) {
                front = call.get();
                break;
            }
        }
        std::vector<call_ptr> calls;
        each_call(c, [&calls](call_ptr const& call) { calls.push_back(call); });
        bool const heard = c.heard;
        drop(c);
        reopen_later_if_unheard(c, heard);
        for (auto const& call : calls) {
            bool const was_cut = call.get() == front || (cut && call->id == *cut);
            if (was_cut) {
                finish(*call, protocol_failure(
                                  "encwire: the service closed the connection inside its reply"));
            } else {
                bool const left = call->sent;
                retry_or_fail(call,
                              std::make_exception_ptr(closed_without_reply_error_t(
                                  "encwire: the service closed the connection without a reply")),
                              left);
            }
        }
        pump();
    }

    // The connection failed (a reset, a TLS failure, a reply that breaks the
    // protocol): each of its calls fails so, or is tried again by the rule.
    void broken(connection_t& c, std::exception_ptr const& error, bool protocol) {
        std::vector<call_ptr> calls;
        each_call(c, [&calls](call_ptr const& call) { calls.push_back(call); });
        bool const heard = c.heard;
        drop(c);
        reopen_later_if_unheard(c, heard);
        for (auto const& call : calls) {
            retry_or_fail(call, error, call->sent, !protocol);
        }
        pump();
    }

    // A call past its deadline fails; one on a connection is given up there
    // (a late reply is dropped by its id, or in its turn).
    void expire(call_t& call, time_point now) {
        call_ptr held;
        if (connection_t* const c = call.on) {
            if (c->in_order) {
                for (auto& entry : c->order) {
                    if (entry.get() == &call) {
                        held = std::move(entry);
                    }
                }
            } else if (auto const found = c->calls.find(call.id); found != c->calls.end()) {
                held = std::move(found->second);
                c->calls.erase(found);
                if (!call.sent) {
                    call.holds_unsent_place = true;
                    ++c->given_up_unsent;
                }
            }
            give_up_if_stuck(*c);
        }
        if (auto const found = waiting.find(&call); found != waiting.end()) {
            held = std::move(found->second);
            waiting.erase(found);
        }
        (void)now;
        std::exception_ptr error =
            call.last_error && call.retry_entry
                ? after_attempts(call.last_error, call.attempts)
                : std::make_exception_ptr(vexo::network_error_t(
                      std::make_error_code(std::errc::timed_out),
                      "encwire: the call" +
                          (peer ? " to " + vexo::to_string(*peer) : std::string()) +
                          " did not finish by its deadline"));
        finish(call, error);
    }

    // The timer: deadlines passed, retries due, openings due.
    void on_time() {
        armed_for.reset();
        auto const now = clock_type::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            expire(*deadlines.begin()->second, now);
        }
        while (!retries.empty() && retries.begin()->first <= now) {
            call_t* const call = retries.begin()->second;
            retries.erase(retries.begin());
            call->retry_entry.reset();
            auto const found = waiting.find(call);
            if (found != waiting.end()) {
                queue.push_front(std::move(found->second));
                waiting.erase(found);
            }
        }
        for (auto const& c : connections) {
            if (c->state == state_t::opening && c->stream && c->stream->open_deadline() &&
                *c->stream->open_deadline() <= now) {
                step_open(*c);  // says it timed out
            }
        }
        pump();
        arm();
    }

    // The timer set for the next thing due.
    void arm() {
        if (shut) {
            return;
        }
        std::optional<time_point> next;
        auto const earlier = [&next](time_point at) {
            if (!next || at < *next) {
                next = at;
            }
        };
        if (!deadlines.empty()) {
            earlier(deadlines.begin()->first);
        }
        if (!retries.empty()) {
            earlier(retries.begin()->first);
        }
        for (auto const& c : connections) {
            if (c->state == state_t::closed && c->reopen_at && !queue.empty()) {
                earlier(*c->reopen_at);
            }
            if (c->state == state_t::opening && c->stream && c->stream->open_deadline()) {
                earlier(*c->stream->open_deadline());
            }
        }
        if (!next || (armed_for && *armed_for <= *next)) {
            return;
        }
        armed_for = next;
        timer.expires_at(*next);
        timer.async_wait([self = shared_from_this(), at = *next](std::error_code error) {
            if (error || self->shut || self->armed_for != at) {
                return;
            }
            self->on_time();
        });
    }

    // Every call fails as closed; the connections close; the loop ends.
    void shutdown() {
        if (shut) {
            return;
        }
        shut = true;
        std::vector<call_ptr> all;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            all.swap(submitted);
        }
        for (auto& call : queue) {
            all.push_back(std::move(call));
        }
        queue.clear();
        for (auto& [call, held] : waiting) {
            all.push_back(std::move(held));
        }
        waiting.clear();
        for (auto const& c : connections) {
            each_call(*c, [&all](call_ptr const& call) { all.push_back(call); });
            drop(*c);
        }
        for (auto const& call : all) {
            finish(*call, closed_error());
        }
        try {
            timer.cancel();
        } catch (...) {
            // Its wait ends at its time and finds the engine shut.
        }
        // The loop ends once the waits just cancelled have run: none is
        // left holding the engine.
        work.reset();
    }
};

namespace {

void check_options(async_client_options_t const& options) {
    auto const fail = [](std::string const& what) {
        throw std::invalid_argument("encwire: an asynchronous client with " + what);
    };
    if (options.connections == 0) {
        fail("no connection");
    }
    if (options.max_in_flight_per_connection == 0) {
        fail("no call in flight on a connection");
    }
    if (options.max_outstanding == 0) {
        fail("no call outstanding");
    }
    if (options.timeout.count() < 0) {
        fail("a negative timeout; 0 sets none");
    }
    detail::check_policy(options.retry);
}

}  // namespace

async_client_t::async_client_t(std::string const& host_port, async_client_options_t options)
    : async_client_t(vexo::resolve(vexo::parse_host_port(host_port)), std::move(options)) {}

async_client_t::async_client_t(std::vector<vexo::endpoint_t> candidates,
                               async_client_options_t options) {
    check_options(options);
    if (candidates.empty()) {
        throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                    "encwire: no endpoint to connect to");
    }
    engine_ = std::make_shared<engine_t>(std::move(candidates), std::move(options));
    // The pool opens at once, so that the first calls find it ready.
    asio::post(engine_->io, [engine = engine_] {
        engine->pump();
        engine->arm();
    });
    engine_->thread = std::thread([engine = engine_] {
        for (;;) {
            try {
                engine->io.run();
                return;
            } catch (...) {
                // A step that failed where nothing caught it: the loop goes on.
            }
        }
    });
}

async_client_t::~async_client_t() {
    close();
    if (engine_->thread.joinable()) {
        if (engine_->thread.get_id() == std::this_thread::get_id()) {
            engine_->thread.detach();  // the last owner let go from a completion
        } else {
            engine_->thread.join();
        }
    }
}

namespace {

std::optional<time_point> deadline_of(async_client_options_t const& options,
                                      call_options_t const& call) {
    auto const timeout = call.timeout.value_or(options.timeout);
    if (timeout.count() < 0) {
        throw std::invalid_argument("encwire: a call's timeout of " +
                                    std::to_string(timeout.count()) + " ms is negative");
    }
    auto deadline = vexo::deadline_after(timeout);
    auto const overall = vexo::deadline_after(options.retry.deadline);
    return detail::earliest(deadline, overall);
}

}  // namespace

namespace {

// A call of `params` counted against max_outstanding and handed to the
// loop; `settle` gives it its completion or its promise's future. Nothing
// is counted or sent when it throws.
template <class Engine, class Settle>
void make_call(Engine& engine, session_params_t const& params, call_options_t const& options,
               Settle settle) {
    auto const deadline = deadline_of(engine.options, options);
    if (engine.outstanding.fetch_add(1, std::memory_order_acq_rel) >=
        engine.options.max_outstanding) {
        engine.outstanding.fetch_sub(1, std::memory_order_acq_rel);
        throw too_many_calls_error_t("encwire: " + std::to_string(engine.options.max_outstanding) +
                                     " calls outstanding, the client's max_outstanding");
    }
    try {
        std::uint64_t seed = 0;
        {
            std::lock_guard<std::mutex> const lock(engine.mutex);
            seed = detail::next_random(engine.seeds);
        }
        auto call = std::make_shared<call_t>(params, options.repeat, engine.options.retry, seed);
        call->deadline = deadline;
        settle(*call);
        engine.submit(std::move(call));
    } catch (...) {
        engine.outstanding.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
}

}  // namespace

std::future<reply_t> async_client_t::request(session_params_t const& params,
                                             call_options_t const& options) {
    std::future<reply_t> future;
    make_call(*engine_, params, options,
              [&future](call_t& call) { future = call.promise.get_future(); });
    return future;
}

void async_client_t::request(session_params_t const& params, completion_t on_done,
                             call_options_t const& options) {
    if (!on_done) {
        throw std::invalid_argument("encwire: a call's completion is empty");
    }
    make_call(*engine_, params, options,
              [&on_done](call_t& call) { call.on_done = std::move(on_done); });
}

std::size_t async_client_t::outstanding() const noexcept {
    return engine_->outstanding.load(std::memory_order_acquire);
}

void async_client_t::close() noexcept {
    engine_t& engine = *engine_;
    {
        std::lock_guard<std::mutex> const lock(engine.mutex);
        if (engine.closed) {
            return;
        }
        engine.closed = true;
    }
    try {
        asio::post(engine.io, [engine = engine_] { engine->shutdown(); });
    } catch (...) {
        // No memory for the job: the loop is stopped as it is, the calls
        // left to the destructor.
        engine.io.stop();
    }
    if (!engine.on_loop() && engine.thread.joinable()) {
        engine.thread.join();
    }
}

}  // namespace encwire
