#pragma once

// GET /metrics over HTTP/1.x, on the server's control loop: one request per
// connection, a few connections at once, a small request and a deadline
// from accept, so that a stalled or flooding scraper costs the service a
// socket and a timer, never a thread.
//
// A rolling upgrade starts the new process beside the old one
// (with SO_REUSEPORT) with the same metrics address. The address
// is never shared (scrapes would land on either process and the counters
// jump between them): the new process serves, and binds the address once
// the old one releases it, when its drain begins.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vexo/endpoint.hpp>

#include "service_context.hpp"

namespace encwire::server_detail {

class metrics_http_t {
  public:
    // Binds every address `where` ("HOST:PORT") resolves to; none when it is
    // "". vexo::parse_error_t or vexo::network_error_t when it is no address
    // or none can be bound, unless, with `reuse_port` (the service's), an
    // address is in use: that one is bound once it is free (tried again
    // every 0.25 s from start() on). `text` makes the page.
    metrics_http_t(asio::io_context& control, service_context_t& service, std::string const& where,
                   bool reuse_port, std::function<std::string()> text);

    // Those bound so far; from any thread.
    std::vector<vexo::endpoint_t> endpoints() const;

    // On the control context.
    void start();
    // Closes the listeners and every connection, and stops waiting for an
    // address in use: the address is free for the next process.
    void stop() noexcept;

  private:
    struct connection_t;

    // Binds `where` and serves it from now on, or says why not.
    std::error_code bind(asio::ip::tcp::endpoint const& where);
    void rebind_later();
    void accept(std::size_t which);
    void serve(std::shared_ptr<connection_t> const& connection);
    void read(std::shared_ptr<connection_t> const& connection);
    void answer(std::shared_ptr<connection_t> const& connection);
    void respond(std::shared_ptr<connection_t> const& connection, char const* status,
                 std::string const& body);
    void close(connection_t& connection) noexcept;

    asio::io_context& control_;
    service_context_t& service_;
    std::function<std::string()> text_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    // One per acceptor: its pause after a failed accept.
    std::vector<std::unique_ptr<asio::steady_timer>> rests_;
    mutable std::mutex endpoints_mutex_;  // endpoints_ grows on the control thread
    std::vector<vexo::endpoint_t> endpoints_;
    // Addresses another process holds (the one this replaces), tried again
    // until bound.
    std::vector<asio::ip::tcp::endpoint> in_use_;
    asio::steady_timer rebind_;
    std::vector<std::shared_ptr<connection_t>> connections_;
    bool stopping_ = false;
};

}  // namespace encwire::server_detail
