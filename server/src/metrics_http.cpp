/*
 * Serves the metrics text over a small HTTP endpoint on the control context. The constructor binds
 * what it can and may set aside addresses still in use; once started, it accepts on the bound ones
 * and retries the others on a timer. A connection is capped and timed, read until its headers are
 * complete, answered, then read once more to wait for the scraper to leave. The handlers hold a
 * bare `this`, so the object must outlive them, and they share the lists without a lock, so they
 * must not run at the same time.
 */
#include "metrics_http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <vexo/network_error.hpp>
#include <vexo/resolve.hpp>

#include "endpoints.hpp"

namespace encwire::server_detail {

namespace {

using tcp = asio::ip::tcp;

// Scrapers served at once; more are closed at accept.
constexpr std::size_t max_scrapers = 4;
// A request line and headers past this are refused (431).
constexpr std::size_t request_cap = std::size_t{8} * 1024;
// From accept to the answer sent.
constexpr std::chrono::seconds scrape_time{5};
// The pause after a failed accept (no descriptors, say): the connection
// stays queued, and the loop does not spin on it.
constexpr std::chrono::milliseconds accept_rest{100};
// How often an address in use is tried again: the old process frees it as
// its drain begins, and scrapes come every few seconds.
constexpr std::chrono::milliseconds metrics_rebind{250};

}  // namespace

// One scraper's state. The pending read or write holds it by shared pointer, as does
// `connections_` while it is being served; the deadline holds it weakly.
struct metrics_http_t::connection_t {
    explicit connection_t(asio::io_context& context) : socket(context), deadline(context) {}

    tcp::socket socket;
    asio::steady_timer deadline;
    std::array<char, 1024> buffer{};
    std::string request;
    // Kept here because the asynchronous write reads from it until it completes.
    std::string response;
    // Set once a response is chosen. From then on whatever a read brings, bytes or end of stream,
    // closes the connection.
    bool answered = false;
};

metrics_http_t::metrics_http_t(asio::io_context& control, service_context_t& service,
                               std::string const& where, bool reuse_port,
                               std::function<std::string()> text)
    : control_(control), service_(service), text_(std::move(text)), rebind_(control) {
    // An empty address turns the endpoint off: nothing is bound, and start() finds nothing to do.
    if (where.empty()) {
        return;
    }
    std::vector<vexo::endpoint_t> const found = vexo::resolve(vexo::parse_host_port(where));
    std::error_code last = std::make_error_code(std::errc::address_not_available);
    std::uint16_t port = 0;
    for (auto const& endpoint : found) {
        tcp::endpoint at = to_asio(endpoint);
        if (port != 0 && at.port() == 0) {
            at.port(port);  // "localhost:0": one port for every address
        }
        std::error_code const error = bind(at);
        if (!error) {
            port = endpoints_.back().port();
            continue;
        }
        // Worth waiting for only with `reuse_port`, where another process may hold the address
        // during a handover. Without it, an address in use is skipped like any other failure.
        if (error == asio::error::address_in_use && reuse_port) {
            in_use_.push_back(at);
            continue;
        }
        last = error;
        service_.log(log_level_t::warning, [&] {
            return "metrics: skipped " + vexo::to_string(endpoint) + ": " + last.message();
        });
    }
    // One bound or waiting address is enough to go on. This throws only when each address found
    // was skipped, or none was found, and it reports the last failure.
    if (acceptors_.empty() && in_use_.empty()) {
        throw vexo::network_error_t(std::error_code(last.value(), std::generic_category()),
                                    "cannot serve metrics on " + where + ": " + last.message());
    }
    if (!in_use_.empty()) {
        service_.log(log_level_t::warning, [&] {
            return "metrics: " + where +
                   " is in use (by the process this one replaces?): serving without it, and "
                   "binding it once it is free";
        });
    }
}

// Returns a copy under the lock, since a later rebind may add to the list while another thread
// asks.
std::vector<vexo::endpoint_t> metrics_http_t::endpoints() const {
    std::lock_guard<std::mutex> const lock(endpoints_mutex_);
    return endpoints_;
}

// Gives the acceptor and its rest timer the same index in their two vectors, which accept() relies
// on. Both are held by pointer, so they stay in place for pending operations when a rebind makes
// the vectors grow.
std::error_code metrics_http_t::bind(tcp::endpoint const& where) {
    auto acceptor = std::make_unique<tcp::acceptor>(control_);
    // SO_REUSEPORT stays off even when the service uses it: two processes sharing this port would
    // each get some of the scrapes, and the address would not report itself in use.
    std::error_code error = open_listener(*acceptor, where, false);
    tcp::endpoint bound;
    if (!error) {
        // Asks the socket for its address, because a requested port 0 has become a real one by
        // now.
        bound = acceptor->local_endpoint(error);
    }
    if (error) {
        return error;
    }
    {
        std::lock_guard<std::mutex> const lock(endpoints_mutex_);
        endpoints_.push_back(from_asio(bound));
    }
    acceptors_.push_back(std::move(acceptor));
    rests_.push_back(std::make_unique<asio::steady_timer>(control_));
    return {};
}

void metrics_http_t::start() {
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        accept(i);
    }
    if (!in_use_.empty()) {
        rebind_later();
    }
}

void metrics_http_t::rebind_later() {
    rebind_.expires_after(metrics_rebind);
    // One wait per round: it is armed again at the end only while addresses are left, so the timer
    // falls silent once each is bound or given up.
    rebind_.async_wait([this](std::error_code error) {
        if (error || stopping_) {
            return;
        }
        for (auto at = in_use_.begin(); at != in_use_.end();) {
            std::error_code const failed = bind(*at);
            if (failed == asio::error::address_in_use) {
                ++at;
                continue;
            }
            // Any error other than "in use" is final for this address: it is logged, and the
            // address leaves the list below.
            if (failed) {
                service_.log(log_level_t::warning, [&] {
                    return "metrics: skipped " + vexo::to_string(from_asio(*at)) + ": " +
                           failed.message();
                });
            } else {
                service_.log(log_level_t::info, [&] {
                    return "metrics: serving " + vexo::to_string(from_asio(*at)) +
                           ", freed by the process before";
                });
                // bind() has just appended this acceptor, so it is the last one. start() has
                // already run and will not begin its accepting.
                accept(acceptors_.size() - 1);
            }
            at = in_use_.erase(at);
        }
        if (!in_use_.empty()) {
            rebind_later();
        }
    });
}

void metrics_http_t::stop() noexcept {
    // Set before anything is cancelled: a handler already queued with success no longer sees the
    // cancellation, and finds this flag instead.
    stopping_ = true;
    for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        acceptor->close(ignored);
    }
    for (auto& rest : rests_) {
        try {
            rest->cancel();
        } catch (...) {
            // It fires and finds the endpoint stopping.
        }
    }
    try {
        rebind_.cancel();
    } catch (...) {
        // It fires and finds the endpoint stopping.
    }
    // Goes through a copy, because close() erases from `connections_` and would invalidate the
    // loop's iterators. The copy also keeps each connection alive during its close().
    for (auto& connection : std::vector<std::shared_ptr<connection_t>>(connections_)) {
        close(*connection);
    }
    connections_.clear();
}

void metrics_http_t::accept(std::size_t which) {
    // Each accept gets a new connection to fill, which the handler keeps alive until the accept
    // ends.
    auto connection = std::make_shared<connection_t>(control_);
    acceptors_[which]->async_accept(
        connection->socket, [this, which, connection](std::error_code error) {
            if (stopping_ || error == asio::error::operation_aborted) {
                return;
            }
            // Accepting resumes from the timer, not from here, so one acceptor never has two
            // accept loops.
            if (error) {
                asio::steady_timer& rest = *rests_[which];
                rest.expires_after(accept_rest);
                rest.async_wait([this, which](std::error_code waited) {
                    if (!waited && !stopping_) {
                        accept(which);
                    }
                });
                return;
            }
            // A failure while setting up one scraper costs that scraper alone: it is closed and
            // logged, and the next accept below still happens.
            try {
                serve(connection);
            } catch (std::exception const& failure) {
                close(*connection);
                service_.log(log_level_t::warning,
                             [&] { return std::string("metrics: ") + failure.what(); });
            }
            accept(which);
        });
}

void metrics_http_t::serve(std::shared_ptr<connection_t> const& connection) {
    // A fifth scraper is closed with no response and never enters the list, so it needs no timer
    // and no close().
    if (connections_.size() >= max_scrapers) {
        service_.metrics.metrics_refused.fetch_add(1, std::memory_order_relaxed);
        std::error_code ignored;
        connection->socket.close(ignored);
        return;
    }
    connections_.push_back(connection);
    connection->deadline.expires_after(scrape_time);
    // The weak pointer keeps the timer from prolonging the connection's life. The timer runs until
    // close() cancels it, so it also bounds the wait after the response.
    connection->deadline.async_wait(
        [this, weak = std::weak_ptr<connection_t>(connection)](std::error_code error) {
            if (auto const c = weak.lock(); c && !error) {
                service_.metrics.metrics_refused.fetch_add(1, std::memory_order_relaxed);
                close(*c);  // a stalled scraper, or one that never reads
            }
        });
    read(connection);
}

void metrics_http_t::read(std::shared_ptr<connection_t> const& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer), [this, connection](std::error_code error, std::size_t n) {
            if (error || connection->answered) {
                return close(*connection);
            }
            connection->request.append(connection->buffer.data(), n);
            // Headers may arrive in pieces, so the whole text is searched after each read. A blank
            // line made of bare newlines ends them too.
            std::size_t const end = connection->request.find("\r\n\r\n");
            if (end == std::string::npos && connection->request.find("\n\n") == std::string::npos) {
                // Without a blank line, eight full reads of 1024 bytes reach the cap of 8192 and
                // end the request here.
                if (connection->request.size() >= request_cap) {
                    service_.metrics.metrics_refused.fetch_add(1, std::memory_order_relaxed);
                    return respond(connection, "431 Request Header Fields Too Large",
                                   "request too large\n");
                }
                return read(connection);
            }
            // The read that completes the headers can overshoot: 8191 bytes held plus 1024 new
            // ones make 9215. The 4 leaves room for the closing "\r\n\r\n"; bytes after the blank
            // line count as well.
            if (connection->request.size() > request_cap + 4) {
                service_.metrics.metrics_refused.fetch_add(1, std::memory_order_relaxed);
                return respond(connection, "431 Request Header Fields Too Large",
                               "request too large\n");
            }
            answer(connection);
        });
}

// "GET /metrics HTTP/1.1": the method and the path, its query ignored.
void metrics_http_t::answer(std::shared_ptr<connection_t> const& connection) {
    std::string_view const request = connection->request;
    std::string_view const line = request.substr(0, request.find_first_of("\r\n"));
    std::size_t const method_end = line.find(' ');
    // With no first space there is nothing to search from, so npos is passed on and the check
    // below answers 400.
    std::size_t const path_end =
        method_end == std::string_view::npos ? method_end : line.find(' ', method_end + 1);
    if (path_end == std::string_view::npos || line.substr(path_end + 1, 5) != "HTTP/") {
        return respond(connection, "400 Bad Request", "bad request\n");
    }
    std::string_view const method = line.substr(0, method_end);
    std::string_view path = line.substr(method_end + 1, path_end - method_end - 1);
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the path between them is
    // "/metrics?x=1", and this leaves "/metrics".
    path = path.substr(0, path.find('?'));
    if (path != "/metrics") {
        return respond(connection, "404 Not Found", "only /metrics is served here\n");
    }
    // The path was checked first, so a POST to another path gets 404 and only one to /metrics gets
    // 405.
    if (method != "GET") {
        return respond(connection, "405 Method Not Allowed", "only GET\n");
    }
    // The text is made anew for each accepted request, so it shows the counts of that moment.
    respond(connection, "200 OK", text_());
}

// Called from the read handler, with no other read pending; the next one begins after the write
// has finished.
void metrics_http_t::respond(std::shared_ptr<connection_t> const& connection, char const* status,
                             std::string const& body) {
    connection->answered = true;
    bool const metrics = status[0] == '2';
    connection->response =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " +
        (metrics ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8") +
        "\r\nContent-Length: " + std::to_string(body.size()) +
        (status[0] == '4' && status[2] == '5' ? "\r\nAllow: GET" : "") +
        "\r\nConnection: close\r\n\r\n" + body;
    asio::async_write(connection->socket, asio::buffer(connection->response),
                      [this, connection](std::error_code error, std::size_t) {
                          if (error) {
                              return close(*connection);
                          }
                          // End of stream, then wait for the scraper to close
                          // (or the deadline), so that it never sees a reset.
                          std::error_code ignored;
                          connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
                          read(connection);
                      });
}

// May be called more than once: closing the socket makes a pending read or write end with an
// error, and its handler comes back here. The second call finds nothing to erase.
void metrics_http_t::close(connection_t& connection) noexcept {
    std::error_code ignored;
    connection.socket.close(ignored);
    try {
        connection.deadline.cancel();
    } catch (...) {
        // It fires and finds the socket closed.
    }
    // Erasing may drop the last reference but the caller's, so the caller must hold one, and the
    // connection is not touched afterwards.
    auto const at = std::find_if(connections_.begin(), connections_.end(),
                                 [&](auto const& held) { return held.get() == &connection; });
    if (at != connections_.end()) {
        connections_.erase(at);
    }
}

}  // namespace encwire::server_detail
