// The service: its options checked and handed to each part as the limits
// and settings it reads; its parts made in order, run, stopped by a call or
// a signal, drained.

#include <encwire/protocol.hpp>
#include <encwire/server.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "acceptor.hpp"
#include "limits.hpp"
#include "metrics.hpp"
#include "metrics_http.hpp"
#include "proxy_header.hpp"
#include "service_context.hpp"
#include "tls.hpp"
#include "worker_pool.hpp"

namespace encwire {

namespace {

using server_detail::clock_type;

// How long the shutdown waits for replies in flight.
constexpr std::chrono::milliseconds drain_time{900};

// A server holds a descriptor per connection: take what the system allows,
// not the shell's default soft limit.
void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<std::unique_ptr<server_detail::io_worker_t>> make_workers(std::size_t count) {
    std::vector<std::unique_ptr<server_detail::io_worker_t>> workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
        workers.push_back(std::make_unique<server_detail::io_worker_t>());
    }
    return workers;
}

// Runs `context` until it has nothing left to do; a failure that escaped a
// handler is logged and the loop goes on.
void run_context(asio::io_context& context, server_detail::service_context_t& service) noexcept {
    for (;;) {
        try {
            context.run();
            return;
        } catch (std::exception const& error) {
            service.log(log_level_t::warning,
                        [&] { return std::string("a handler failed: ") + error.what(); });
        } catch (...) {
            service.log(log_level_t::warning, [] { return std::string("a handler failed"); });
        }
    }
}

log_fields_t event(std::string_view name) noexcept {
    log_fields_t fields;
    fields.event = name;
    return fields;
}

// What the parts read of the options: each its limits and settings.
server_detail::limits_t limits_of(server_options_t const& options) {
    server_detail::limits_t limits;
    limits.idle_timeout = options.idle_timeout;
    limits.handler_timeout = options.handler_timeout;
    limits.max_connections = options.max_connections;
    limits.max_connections_per_peer = options.max_connections_per_peer;
    limits.max_in_flight_per_connection = options.max_in_flight_per_connection;
    limits.max_in_flight = options.max_in_flight;
    return limits;
}

// One sink: the one with the fields, or the lines alone.
log_fields_sink_t sink_of(server_options_t const& options) {
    if (options.log_with_fields || !options.log) {
        return options.log_with_fields;
    }
    return [log = options.log](log_level_t level, std::string_view line, log_fields_t const&) {
        log(level, line);
    };
}

server_detail::tls_settings_t tls_of(tls_options_t const& tls) {
    server_detail::tls_settings_t settings;
    settings.certificate_chain = tls.certificate_chain;
    settings.private_key = tls.private_key;
    settings.client_ca = tls.client_ca;
    settings.allowed_clients = tls.allowed_clients;
    settings.handshake_timeout = tls.handshake_timeout;
    return settings;
}

server_detail::listen_settings_t listen_of(server_options_t const& options) {
    server_detail::listen_settings_t settings;
    settings.port = options.port;
    settings.listen = options.listen;
    settings.reuse_port = options.reuse_port;
    settings.adopted_listeners = options.adopted_listeners;
    settings.send_buffer = options.send_buffer;
    settings.proxy_sources = server_detail::proxy_sources_t(options.accept_proxy_from);
    return settings;
}

}  // namespace

// The engine behind server_t: the control loop with its acceptor, signals
// and metrics endpoint, the I/O workers, the handler pool, what the
// connections read (limits, caps, counts), and TLS, which a reload replaces.
struct server_t::engine_t {
    // Destroyed in reverse: the handler pool stops before the sessions'
    // contexts go, and those before what they share.
    server_options_t const options;  // what the engine itself reads: threads, hooks, the drain
    server_detail::service_context_t service;
    server_detail::tls_t tls;
    asio::io_context control{1};
    std::vector<std::unique_ptr<server_detail::io_worker_t>> workers;
    server_detail::handler_pool_t pool;
    server_detail::acceptor_t acceptor;
    server_detail::metrics_http_t metrics_http;
    asio::signal_set signals{control};
    asio::steady_timer grace_timer{control};
    std::size_t running = 0;
    bool in_grace = false;
    bool stopping = false;
    std::atomic<bool> ran{false};

    engine_t(server_options_t checked_options, handler_t handler)
        : options(std::move(checked_options)),
          service(limits_of(options), std::move(handler), sink_of(options), options.log_level),
          tls(tls_of(options.tls)),
          workers(make_workers(options.io_threads)),
          acceptor(control, service, tls, listen_of(options), workers,
                   options.handler_threads > 0 ? &pool : nullptr),
          metrics_http(control, service, options.metrics_listen, options.reuse_port,
                       [this] { return metrics_text(); }) {
        if (options.handle_signals) {
            // From now on a signal is queued, and handled once run() waits.
            signals.add(SIGINT);
            signals.add(SIGTERM);
            signals.add(SIGHUP);
        }
    }

    std::string metrics_text() const {
        server_detail::metrics_totals_t totals;
        totals.open = service.open();
        totals.in_flight = service.in_flight();
        totals.health = service.health.load(std::memory_order_relaxed);
        totals.add(service.metrics);
        for (auto const& worker : workers) {
            totals.add(worker->metrics);
        }
        return server_detail::format_metrics(totals);
    }

    void cancel_grace() noexcept {
        try {
            grace_timer.cancel();
        } catch (...) {
            // It fires and finds the grace over.
        }
    }

    // A hook of the caller's: what it throws is logged, never the loop's end.
    void call(std::function<void()> const& hook, char const* name) noexcept {
        if (!hook) {
            return;
        }
        try {
            hook();
        } catch (std::exception const& error) {
            service.log(log_level_t::error,
                        [&] { return std::string(name) + " failed: " + error.what(); });
        } catch (...) {
            service.log(log_level_t::error, [&] { return std::string(name) + " failed"; });
        }
    }

    // The first stop: health says draining, then (after the grace, if any)
    // the drain; the second during the grace drains at once; another one
    // during the drain closes everything.
    void begin_stop() noexcept {
        if (!stopping && !in_grace) {
            service.health.store(health_status_t::draining);
            call(options.on_draining, "on_draining");
            if (options.drain_grace.count() > 0) {
                in_grace = true;
                service.log(log_level_t::info, event("draining"), [&] {
                    return "draining in " + std::to_string(options.drain_grace.count()) +
                           " ms: health requests are answered \"draining\" until then";
                });
                try {
                    grace_timer.expires_after(options.drain_grace);
                    grace_timer.async_wait([this](std::error_code error) {
                        if (!error && in_grace) {
                            begin_stop();
                        }
                    });
                    return;
                } catch (...) {
                    // No timer: drain now.
                }
            }
        }
        if (in_grace) {
            in_grace = false;
            cancel_grace();
        } else if (stopping) {
            // Asked again while draining: close everything now.
            service.log(log_level_t::info, [] { return std::string("stopping at once"); });
            for (auto& worker : workers) {
                try {
                    asio::post(worker->context, [&w = *worker] {
                        w.close_all(server_detail::close_kind_t::stopped_at_once,
                                    "the service stopped at once");
                    });
                } catch (...) {
                    worker->context.stop();  // no memory to ask: end its loop
                }
            }
            return;
        }
        stopping = true;
        acceptor.stop();
        // Free for the process that replaces this one (it waits for the
        // address): what this one counts from now on is its drain.
        metrics_http.stop();
        service.log(log_level_t::info, event("stopping"), [&] {
            return "stopping: " + std::to_string(service.open()) + " connections open";
        });
        auto const deadline = clock_type::now() + drain_time;
        for (auto& worker : workers) {
            try {
                asio::post(worker->context, [&w = *worker, deadline] { w.drain(deadline); });
            } catch (...) {
                worker->context.stop();
            }
        }
    }

    void watch_signals() {
        signals.async_wait([this](std::error_code error, int number) {
            if (error) {
                return;
            }
            if (number == SIGHUP && tls.enabled()) {
                reload_tls_logged();
                call(options.on_reload, "on_reload");
            } else if (number == SIGHUP) {
                // The log is the caller's, and so is anything to reopen: said,
                // never died of.
                service.log(log_level_t::info,
                            [] { return std::string("SIGHUP: ignored, the service goes on"); });
                call(options.on_reload, "on_reload");
            } else {
                begin_stop();
            }
            watch_signals();
        });
    }

    // SIGHUP's: new handshakes take the files as they are now; when they do
    // not load, the old ones stay and the line says why.
    void reload_tls_logged() noexcept {
        try {
            tls.reload();
            service.log(log_level_t::info,
                        [] { return std::string("SIGHUP: TLS files reloaded"); });
        } catch (std::exception const& error) {
            service.log(log_level_t::warning, [&] {
                return std::string("SIGHUP: TLS files kept, the new ones failed: ") + error.what();
            });
        }
    }

    void worker_stopped() {
        if (--running == 0) {
            std::error_code ignored;
            signals.clear(ignored);  // the signals are no longer ours to take
            signals.cancel(ignored);
            cancel_grace();
            metrics_http.stop();
            service.log_suppressed();
            service.log(log_level_t::info, event("stopped"), [] { return std::string("stopped"); });
        }
    }
};

namespace {

// Options that would make every connection fail at once, or a deadline
// that wraps past the clock's end, are refused or made as long as the
// clock can count.
server_options_t checked(server_options_t options) {
    auto const positive = [](std::chrono::milliseconds& timeout, char const* name) {
        if (timeout.count() <= 0) {
            throw std::invalid_argument(std::string("encwire::server_t: ") + name +
                                        " must be above zero");
        }
        // A century is forever here, and leaves the clock room to add it.
        timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365 * 100));
    };
    positive(options.idle_timeout, "idle_timeout");
    positive(options.handler_timeout, "handler_timeout");
    if (options.drain_grace.count() < 0) {
        throw std::invalid_argument("encwire::server_t: drain_grace must not be below zero");
    }
    options.drain_grace = std::min<std::chrono::milliseconds>(options.drain_grace,
                                                              std::chrono::hours(24 * 365 * 100));
    // Checked with the rest of TLS's options, and only when TLS is on.
    options.tls.handshake_timeout = std::min<std::chrono::milliseconds>(
        options.tls.handshake_timeout, std::chrono::hours(24 * 365 * 100));
    auto const counted = [](std::size_t value, char const* name) {
        if (value == 0) {
            throw std::invalid_argument(std::string("encwire::server_t: ") + name +
                                        " must be at least 1");
        }
    };
    counted(options.io_threads, "io_threads");
    counted(options.max_connections, "max_connections");
    counted(options.max_in_flight, "max_in_flight");
    counted(options.max_in_flight_per_connection, "max_in_flight_per_connection");
    server_detail::proxy_sources_t const checked_sources(options.accept_proxy_from);
    return options;
}

}  // namespace

server_t::server_t(server_options_t options, handler_t handler) {
    server_options_t const valid = checked(std::move(options));
    raise_descriptor_limit();
    engine_ = std::make_unique<engine_t>(valid, std::move(handler));
}

server_t::~server_t() = default;

std::vector<vexo::endpoint_t> const& server_t::endpoints() const noexcept {
    return engine_->acceptor.endpoints();
}

std::vector<vexo::endpoint_t> server_t::metrics_endpoints() const {
    return engine_->metrics_http.endpoints();
}

std::string server_t::metrics_text() const {
    return engine_->metrics_text();
}

void server_t::stop() noexcept {
    try {
        asio::post(engine_->control, [engine = engine_.get()] { engine->begin_stop(); });
    } catch (...) {
        // Out of memory to even ask: the signals still work.
    }
}

void server_t::reload_tls() {
    engine_->tls.reload();
}

void server_t::run() {
    engine_t& s = *engine_;
    if (s.ran.exchange(true)) {
        throw std::logic_error("encwire::server_t::run: it has run already");
    }
    if (s.options.handle_signals) {
        s.watch_signals();
    }
    // First on the control loop, ahead of every accept's completion (one
    // already waiting completes as soon as the accept is started): no
    // connection is served before the hook has run.
    asio::post(s.control, [&s] { s.call(s.options.on_serving, "on_serving"); });
    s.acceptor.start();
    s.metrics_http.start();
    s.running = s.workers.size();
    server_detail::thread_group_t threads;
    try {
        s.pool.start(s.options.handler_threads);
        for (auto& worker : s.workers) {
            threads.start([&s, &w = *worker] {
                run_context(w.context, s.service);
                // Told on the control context, which ends once every worker has.
                try {
                    asio::post(s.control, [&s] { s.worker_stopped(); });
                } catch (...) {
                    s.control.stop();
                }
            });
        }
    } catch (...) {
        // A thread that could not start: end the ones that did, then say so.
        for (auto& worker : s.workers) {
            worker->context.stop();
        }
        s.control.stop();
        threads.join();
        s.pool.stop();
        throw;
    }
    run_context(s.control, s.service);
    threads.join();
    s.pool.stop();
}

}  // namespace encwire
