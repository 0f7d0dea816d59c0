#pragma once

// GET /metrics over HTTP/1.x, on the server's control loop: one request per
// connection, a few connections at once, a small request and a deadline
// from accept, so that a stalled or flooding scraper costs the service a
// socket and a timer, never a thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vexo/endpoint.hpp>

#include "service_context.hpp"

namespace encwire::server_detail {

class metrics_http_t {
  public:
    // Binds every address `where` ("HOST:PORT") resolves to; none when it is
    // "". vexo::parse_error_t or vexo::network_error_t when it is no address
    // or none can be bound.
    metrics_http_t(asio::io_context& control, service_context_t& service, std::string const& where,
                   std::function<std::string()> text);

    std::vector<vexo::endpoint_t> const& endpoints() const noexcept { return endpoints_; }

    // On the control context.
    void start();
    // Closes the listeners and every connection.
    void stop() noexcept;

  private:
    struct connection_t;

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
    std::vector<vexo::endpoint_t> endpoints_;
    std::vector<std::shared_ptr<connection_t>> connections_;
    bool stopping_ = false;
};

}  // namespace encwire::server_detail
