#include "service.hpp"

#include <encwire/protocol.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <vexo/frame.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include "answer.hpp"
#include "log.hpp"

namespace encwire_tool {

namespace {

using clock_type = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using vexo::bytes_t;

// Each connection reads into a buffer of its own of this size: an idle
// connection holds it and its socket, nothing more.
constexpr std::size_t read_size = 4096;
// Output buffers are kept between replies up to this.
constexpr std::size_t kept_capacity = 4096;
// After its replies, a closing connection discards what the peer still
// sends, so that the peer sees them and then end of stream, not a reset;
// for at most this long and this much.
constexpr std::chrono::milliseconds linger_time{1000};
constexpr std::size_t linger_bytes = std::size_t{256} * 1024;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds accept_rest{100};

tcp::endpoint to_asio(vexo::endpoint_t const& endpoint) {
    auto const& bytes = endpoint.address();
    if (endpoint.family() == vexo::endpoint_t::family_t::ipv6) {
        asio::ip::address_v6::bytes_type v6{};
        std::copy(bytes.begin(), bytes.end(), v6.begin());
        return {asio::ip::address_v6(v6, endpoint.scope_id()), endpoint.port()};
    }
    return {asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), endpoint.port()};
}

vexo::endpoint_t from_asio(tcp::endpoint const& endpoint) {
    asio::ip::address const address = endpoint.address();
    if (address.is_v6()) {
        auto const v6 = address.to_v6();
        std::array<std::uint8_t, 16> bytes{};
        auto const raw = v6.to_bytes();
        std::copy(raw.begin(), raw.end(), bytes.begin());
        return vexo::endpoint_t::ipv6(bytes, endpoint.port(),
                                      static_cast<std::uint32_t>(v6.scope_id()));
    }
    auto const raw = address.to_v4().to_bytes();
    return vexo::endpoint_t::ipv4({raw[0], raw[1], raw[2], raw[3]}, endpoint.port());
}

// A server of this kind holds a descriptor per connection: take what the
// system allows, not the shell's default soft limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Logs without letting a failure to log (memory) reach the caller.
void log_line(log_t& log, std::string const& text) noexcept {
    try {
        log.line(text);
    } catch (...) {
    }
}

class session_t;

// What every connection shares.
struct shared_t {
    service_options_t options;
    log_t& log;
    std::atomic<std::size_t> open{0};

    std::string open_note(std::size_t count) const {
        return " (" + std::to_string(count) + " open)";
    }
};

// One io_context and its thread; every handler of its connections runs
// there, one at a time.
struct worker_t {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard =
        asio::make_work_guard(context);
    std::unordered_map<session_t*, std::shared_ptr<session_t>> sessions;
    asio::steady_timer drain_timer{context};
    bool draining = false;

    void close_all(std::string const& why);
    void drain(clock_type::time_point deadline);
    void check_drained() noexcept {
        if (draining && sessions.empty()) {
            try {
                drain_timer.cancel();
            } catch (...) {
                // The timer fires and finds nothing to close.
            }
        }
    }
};

class session_t : public std::enable_shared_from_this<session_t> {
  public:
    session_t(tcp::socket socket, worker_t& worker, shared_t& shared, std::string peer)
        : socket_(std::move(socket)),
          worker_(worker),
          shared_(shared),
          peer_(std::move(peer)),
          timer_(worker.context) {}

    void start() {
        guarded([this] {
            worker_.sessions.emplace(this, shared_from_this());
            // Writes are tried at once and must never block the worker.
            socket_.non_blocking(true);
            last_activity_ = clock_type::now();
            arm_timer();
            if (worker_.draining) {
                drain();
            } else {
                read();
            }
        });
    }

    // The service stops: answer what was read, send it, close cleanly.
    void drain() {
        if (phase_ == phase_t::open) {
            phase_ = phase_t::closing;
            close_reason_ = "the service stopped";
            process();
        }
    }

    void close_now(std::string const& why) noexcept { close_now(why.c_str()); }

    // Closes at once, whatever fails on the way: the socket and the
    // connection's place go, the log line only if it can be made.
    void close_now(char const* why) noexcept {
        if (phase_ == phase_t::closed) {
            return;
        }
        phase_ = phase_t::closed;
        std::error_code ignored;
        socket_.close(ignored);
        std::size_t const left = --shared_.open;
        try {
            timer_.cancel();
            log_line(shared_.log, "closed " + peer_ + ": " + (why != nullptr ? why : "failed") +
                                      suppressed_note(rejections_.take_suppressed()) +
                                      shared_.open_note(left));
        } catch (...) {
            // Out of memory for the line, or the timer: the close stands.
        }
        std::shared_ptr<session_t> const self = weak_from_this().lock();  // alive until return
        worker_.sessions.erase(this);
        worker_.check_drained();
    }

  private:
    enum class phase_t {
        open,       // reading requests
        closing,    // no more requests: the replies go out
        lingering,  // replies sent and sending shut: the peer's rest is discarded
        closed,
    };

    // Runs a piece of the connection's handling; a failure in it closes this
    // connection and no other.
    template <class F>
    void guarded(F&& f) noexcept {
        try {
            f();
        } catch (std::exception const& error) {
            fail(error.what());
        } catch (...) {
            close_now(nullptr);
        }
    }

    void fail(char const* what) noexcept {
        try {
            close_now(std::string("failed: ") + what);
        } catch (...) {
            close_now(nullptr);  // no memory for the text
        }
    }

    std::size_t unsent() const noexcept { return out_.size() + writing_.size() - written_; }

    void read() {
        if (reading_ || phase_ == phase_t::closed || phase_ == phase_t::closing) {
            return;
        }
        if (phase_ == phase_t::open) {
            if (!exhausted_ || unsent() >= reply_cap) {
                return;
            }
            // A frame begun: its time runs from now, the read that goes on
            // with it (its first bytes came in the read just done).
            if (reader_.buffered() == 0) {
                frame_started_.reset();
            } else if (!frame_started_) {
                frame_started_ = clock_type::now();
            }
        }
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](std::error_code error, std::size_t n) {
                                    self->guarded([&] { self->on_read(error, n); });
                                });
    }

    void on_read(std::error_code error, std::size_t n) {
        reading_ = false;
        switch (phase_) {
            case phase_t::closed:
                return;
            case phase_t::closing:
                // Read before the close began, after the requests answered.
                if (error && error != asio::error::operation_aborted) {
                    peer_gone_ = true;
                }
                return finish_closing();
            case phase_t::lingering:
                lingered_ += n;
                if (error || lingered_ > linger_bytes) {
                    return close_now(close_reason_);
                }
                return read();
            case phase_t::open:
                break;
        }
        if (error == asio::error::eof) {
            peer_gone_ = true;
            return begin_close(reader_.buffered() > 0 ? "the client closed it inside a frame"
                                                      : "the client closed it");
        }
        if (error) {
            return close_now("receive failed: " + error.message());
        }
        last_activity_ = clock_type::now();
        reader_.feed(buffer_.data(), n);
        exhausted_ = false;
        process();
    }

    // Answers the frames read, up to the budget and the cap on unsent
    // replies; then reads on, yields, or waits for the peer to take its
    // replies. While closing, it answers everything already read.
    void process() {
        processing_posted_ = false;
        if (phase_ == phase_t::closed || phase_ == phase_t::lingering) {
            return;
        }
        bool const answer_all = phase_ == phase_t::closing;
        std::size_t frames = 0;
        while (!exhausted_) {
            if (!answer_all && (frames == frame_budget || unsent() >= reply_cap)) {
                break;
            }
            std::optional<vexo::byte_view_t> frame;
            try {
                frame = reader_.next();
            } catch (vexo::parse_error_t const& error) {
                exhausted_ = true;
                phase_ = phase_t::closing;
                close_reason_ = std::string("refused: ") + error.what();
                break;
            }
            if (!frame) {
                exhausted_ = true;
                break;
            }
            respond(*frame);
            ++frames;
        }
        write();
        if (phase_ == phase_t::closing) {
            return finish_closing();
        }
        if (exhausted_) {
            read();
        } else if (unsent() >= reply_cap) {
            frame_started_.reset();  // not reading: no frame is on the peer's clock
        } else {
            processing_posted_ = true;
            asio::post(worker_.context,
                       [self = shared_from_this()] { self->guarded([&] { self->process(); }); });
        }
    }

    void respond(vexo::byte_view_t request) {
        std::string const rejection = answer(request.data, request.size, out_);
        if (!rejection.empty() && rejections_.allow(clock_type::now())) {
            log_line(shared_.log, "rejected a message from " + peer_ + ": " + rejection +
                                      suppressed_note(rejections_.take_suppressed()));
        }
    }

    // Sends the replies at once where the socket takes them (the common
    // case, with no handler to run afterwards); what it does not take goes
    // out through an asynchronous write.
    void write() {
        if (writing_now_ || out_.empty() || phase_ == phase_t::closed ||
            phase_ == phase_t::lingering) {
            return;
        }
        std::error_code error;
        std::size_t const sent = socket_.write_some(asio::buffer(out_), error);
        if (error && error != asio::error::would_block) {
            return close_now("send failed: " + error.message());
        }
        if (sent > 0) {
            last_activity_ = clock_type::now();
        }
        if (sent == out_.size()) {
            out_.clear();
            if (out_.capacity() > kept_capacity) {
                bytes_t().swap(out_);
            }
            return;
        }
        writing_.swap(out_);
        out_.clear();
        written_ = sent;
        write_more();
    }

    void write_more() {
        writing_now_ = true;
        socket_.async_write_some(
            asio::buffer(writing_.data() + written_, writing_.size() - written_),
            [self = shared_from_this()](std::error_code error, std::size_t n) {
                self->guarded([&] { self->on_write(error, n); });
            });
    }

    void on_write(std::error_code error, std::size_t n) {
        writing_now_ = false;
        if (phase_ == phase_t::closed) {
            return;
        }
        if (error) {
            return close_now("send failed: " + error.message());
        }
        // Taking replies, however slowly, is activity.
        last_activity_ = clock_type::now();
        written_ += n;
        if (written_ < writing_.size()) {
            return write_more();
        }
        writing_.clear();
        written_ = 0;
        if (writing_.capacity() > kept_capacity) {
            bytes_t().swap(writing_);
        }
        write();
        if (phase_ == phase_t::closing) {
            return finish_closing();
        }
        if (!exhausted_ && !processing_posted_ && unsent() < reply_cap) {
            process();
        } else {
            read();
        }
    }

    void begin_close(std::string why) {
        if (phase_ != phase_t::open) {
            return;
        }
        phase_ = phase_t::closing;
        close_reason_ = std::move(why);
        finish_closing();
    }

    // Once every reply is sent: shut the sending side, then discard what the
    // peer still sends until it closes too.
    void finish_closing() {
        if (phase_ != phase_t::closing) {
            return;
        }
        write();
        if (writing_now_ || !out_.empty()) {
            return;
        }
        if (peer_gone_ && !reading_) {
            return close_now(close_reason_);
        }
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        phase_ = phase_t::lingering;
        linger_until_ = clock_type::now() +
                        std::min<clock_type::duration>(linger_time, shared_.options.idle_timeout);
        arm_timer();
        read();
    }

    void arm_timer() {
        auto next = last_activity_ + shared_.options.idle_timeout;
        if (phase_ == phase_t::lingering) {
            next = std::min(next, linger_until_);
        }
        if (frame_started_) {
            next = std::min(next, *frame_started_ + shared_.options.idle_timeout);
        }
        timer_.expires_at(next);
        timer_.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error) {
                self->guarded([&] { self->on_timer(); });
            }
        });
    }

    void on_timer() {
        if (phase_ == phase_t::closed) {
            return;
        }
        auto const now = clock_type::now();
        auto const idle = shared_.options.idle_timeout;
        if (phase_ == phase_t::lingering && now >= linger_until_) {
            return close_now(close_reason_);
        }
        if (phase_ == phase_t::open && reading_ && frame_started_ &&
            now - *frame_started_ >= idle) {
            return close_now("a frame did not arrive whole within the idle timeout");
        }
        if (now - last_activity_ >= idle && !taking_from_kernel()) {
            return close_now(phase_ == phase_t::open ? "idle for the idle timeout"
                                                     : close_reason_ + "; the peer took nothing");
        }
        arm_timer();
    }

    // Replies already handed to the kernel and taken by the peer since the
    // last look count as activity too: a slow reader of a burst whose
    // replies all fit in the socket's buffer is taking them.
    bool taking_from_kernel() {
        int queued = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) {
            queued = 0;
        }
        auto const now_queued = static_cast<std::size_t>(queued);
        // Less queued than at the last look, the last of it taken included;
        // or replies queued since a look that found none.
        bool const taken = kernel_queued_ == 0 ? now_queued > 0 : now_queued < kernel_queued_;
        kernel_queued_ = now_queued;
        if (taken) {
            last_activity_ = clock_type::now();
        }
        return taken;
    }

    tcp::socket socket_;
    worker_t& worker_;
    shared_t& shared_;
    std::string const peer_;
    vexo::frame_reader_t reader_{encwire::request_limit};
    std::array<std::uint8_t, read_size> buffer_{};
    bytes_t out_;      // replies not yet handed to a write
    bytes_t writing_;  // the replies being written
    std::size_t written_ = 0;
    bool reading_ = false;
    bool writing_now_ = false;
    bool processing_posted_ = false;
    bool exhausted_ = true;  // the reader gave out every whole frame fed
    bool peer_gone_ = false;
    phase_t phase_ = phase_t::open;
    std::string close_reason_;
    clock_type::time_point last_activity_{};
    std::optional<clock_type::time_point> frame_started_;
    clock_type::time_point linger_until_{};
    std::size_t lingered_ = 0;
    std::size_t kernel_queued_ = 0;  // bytes sent and not yet acknowledged, at the last look
    asio::steady_timer timer_;
    log_rate_t rejections_;
};

void worker_t::close_all(std::string const& why) {
    std::vector<std::shared_ptr<session_t>> all;
    all.reserve(sessions.size());
    for (auto const& entry : sessions) {
        all.push_back(entry.second);
    }
    for (auto const& session : all) {
        session->close_now(why);
    }
    check_drained();
}

void worker_t::drain(clock_type::time_point deadline) {
    draining = true;
    guard.reset();
    drain_timer.expires_at(deadline);
    drain_timer.async_wait([this](std::error_code error) {
        if (!error) {
            close_all("the drain time ran out");
        }
    });
    std::vector<std::shared_ptr<session_t>> all;
    all.reserve(sessions.size());
    for (auto const& entry : sessions) {
        all.push_back(entry.second);
    }
    for (auto const& session : all) {
        session->drain();
    }
    check_drained();
}

struct listener_t {
    tcp::acceptor acceptor;
    asio::steady_timer rest;
};

}  // namespace

struct service_t::state_t {
    shared_t shared;
    asio::io_context control{1};
    std::vector<std::unique_ptr<worker_t>> workers;
    std::vector<std::unique_ptr<listener_t>> listeners;
    std::vector<vexo::endpoint_t> endpoints;
    asio::signal_set signals{control};
    std::size_t next_worker = 0;
    std::size_t running = 0;
    bool stopping = false;
    log_rate_t refusals;

    state_t(service_options_t const& options, log_t& log) : shared{options, log, {}} {
        std::size_t const count = std::max<std::size_t>(1, options.threads);
        for (std::size_t i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<worker_t>());
        }
    }

    void bind_all() {
        auto const& options = shared.options;
        vexo::socket_layer_t sockets;
        auto const wanted = options.port == encwire::default_port
                                ? encwire::default_endpoints(sockets)
                                : vexo::local_interfaces(sockets, options.port);
        std::error_code last_error = std::make_error_code(std::errc::address_not_available);
        auto port = static_cast<std::uint16_t>(options.port);
        for (auto const& endpoint : wanted) {
            // With port 0, every endpoint takes the port the first one got.
            tcp::endpoint where = to_asio(endpoint);
            where.port(port);
            auto listener = std::make_unique<listener_t>(
                listener_t{tcp::acceptor(control), asio::steady_timer(control)});
            tcp::acceptor& acceptor = listener->acceptor;
            std::error_code error;
            acceptor.open(where.protocol(), error);
            if (!error) {
                acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            }
            if (!error && where.address().is_v6()) {
                acceptor.set_option(asio::ip::v6_only(true), error);
            }
            if (!error) {
                acceptor.bind(where, error);
            }
            if (!error) {
                acceptor.listen(asio::socket_base::max_listen_connections, error);
            }
            tcp::endpoint bound;
            if (!error) {
                bound = acceptor.local_endpoint(error);
            }
            if (error) {
                last_error = error;
                log_line(shared.log,
                         "skipped " + vexo::to_string(from_asio(where)) + ": " + error.message());
                continue;
            }
            endpoints.push_back(from_asio(bound));
            port = bound.port();
            listeners.push_back(std::move(listener));
        }
        if (listeners.empty()) {
            throw vexo::network_error_t(
                std::error_code(last_error.value(), std::generic_category()),
                "no endpoint could be bound on port " + std::to_string(options.port));
        }
    }

    void accept(listener_t& listener) {
        worker_t& worker = *workers[next_worker];
        next_worker = (next_worker + 1) % workers.size();
        listener.acceptor.async_accept(
            worker.context, [this, &listener, &worker](std::error_code error, tcp::socket socket) {
                try {
                    on_accept(listener, worker, error, std::move(socket));
                } catch (std::exception const& failure) {
                    // The connection is dropped; accepting goes on.
                    log_line(shared.log, std::string("accept failed: ") + failure.what());
                    if (!stopping) {
                        rest_then_accept(listener);
                    }
                }
            });
    }

    void rest_then_accept(listener_t& listener) {
        listener.rest.expires_after(accept_rest);
        listener.rest.async_wait([this, &listener](std::error_code error) {
            if (!error && !stopping) {
                accept(listener);
            }
        });
    }

    void on_accept(listener_t& listener, worker_t& worker, std::error_code error,
                   tcp::socket socket) {
        if (stopping || error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                error == asio::error::no_memory || error.value() == ENFILE) {
                // The waiting connections stay queued for a moment instead
                // of spinning here.
                log_line(shared.log, "accepting paused: " + error.message());
                return rest_then_accept(listener);
            }
            return accept(listener);  // a connection that arrived and went
        }
        std::error_code ignored;
        std::error_code gone;
        tcp::endpoint const remote = socket.remote_endpoint(gone);
        if (gone) {
            // Reset while it waited in the queue: no address to name (it
            // would read 0.0.0.0:0), and nothing to serve.
            log_line(shared.log, "a peer left before it was accepted: " + gone.message());
            socket.close(ignored);
            return accept(listener);
        }
        std::string peer = vexo::to_string(from_asio(remote));
        std::size_t const open = shared.open.load();
        if (open >= shared.options.max_connections) {
            if (refusals.allow(clock_type::now())) {
                log_line(shared.log, "refused " + peer + ": " + std::to_string(open) +
                                         " connections open, the most allowed" +
                                         suppressed_note(refusals.take_suppressed()));
            }
            socket.close(ignored);
            return accept(listener);
        }
        std::size_t const now_open = ++shared.open;
        socket.set_option(tcp::no_delay(true), ignored);
        log_line(shared.log, "opened " + peer + shared.open_note(now_open));
        auto session = std::make_shared<session_t>(std::move(socket), worker, shared, peer);
        asio::post(worker.context, [session] { session->start(); });
        accept(listener);
    }

    void begin_stop() {
        if (stopping) {
            // Asked again while draining: close everything now.
            log_line(shared.log, "stopping at once");
            for (auto& worker : workers) {
                asio::post(worker->context,
                           [&w = *worker] { w.close_all("the service stopped at once"); });
            }
            return;
        }
        stopping = true;
        for (auto& listener : listeners) {
            std::error_code ignored;
            listener->acceptor.close(ignored);
            listener->rest.cancel();
        }
        log_line(shared.log,
                 "stopping: " + std::to_string(shared.open.load()) + " connections open");
        auto const deadline = clock_type::now() + drain_time;
        for (auto& worker : workers) {
            asio::post(worker->context, [&w = *worker, deadline] { w.drain(deadline); });
        }
    }

    void watch_signals() {
        signals.async_wait([this](std::error_code error, int) {
            if (!error) {
                begin_stop();
                watch_signals();
            }
        });
    }

    void worker_stopped() {
        if (--running == 0) {
            std::error_code ignored;
            signals.cancel(ignored);
            log_line(shared.log, "stopped");
        }
    }
};

service_t::service_t(service_options_t const& options, log_t& log)
    : state_(std::make_unique<state_t>(options, log)) {
    raise_descriptor_limit();
    state_->bind_all();
}

service_t::~service_t() = default;

std::vector<vexo::endpoint_t> const& service_t::endpoints() const noexcept {
    return state_->endpoints;
}

void service_t::stop() noexcept {
    try {
        asio::post(state_->control, [state = state_.get()] { state->begin_stop(); });
    } catch (...) {
        // Out of memory to even ask: the signals still work.
    }
}

namespace {

// Runs `context` until it has nothing left to do; a failure that escaped a
// handler is logged and the loop goes on.
void run_context(asio::io_context& context, log_t& log) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (std::exception const& error) {
            log_line(log, std::string("a handler failed: ") + error.what());
        } catch (...) {
            log_line(log, "a handler failed");
        }
    }
}

}  // namespace

void service_t::run(bool watch_signals) {
    state_t& s = *state_;
    if (watch_signals) {
        s.signals.add(SIGINT);
        s.signals.add(SIGTERM);
        s.watch_signals();
    }
    for (auto& listener : s.listeners) {
        s.accept(*listener);
    }
    s.running = s.workers.size();
    std::vector<std::thread> threads;
    threads.reserve(s.workers.size());
    for (auto& worker : s.workers) {
        threads.emplace_back([&s, &w = *worker] {
            run_context(w.context, s.shared.log);
            // Told on the control context, which ends once every worker has.
            asio::post(s.control, [&s] { s.worker_stopped(); });
        });
    }
    run_context(s.control, s.shared.log);
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace encwire_tool
