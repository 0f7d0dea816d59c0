#pragma once

// Accepting connections: every default endpoint bound at one port and the
// ones listed, or the sockets handed in (socket activation); each
// connection handed to the next I/O worker in turn; the caps (in all and per
// peer address) refuse the rest, and accepting rests for a moment when the
// process is out of descriptors instead of spinning.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include <vexo/endpoint.hpp>

#include "service_context.hpp"
#include "worker_pool.hpp"

namespace encwire::server_detail {

using tcp_endpoint_t = asio::ip::tcp::endpoint;

tcp_endpoint_t to_asio(vexo::endpoint_t const& endpoint);
vexo::endpoint_t from_asio(tcp_endpoint_t const& endpoint);

// Opens, binds and listens: SO_REUSEADDR, IPv6 only on an IPv6 address,
// SO_REUSEPORT when asked. The error says why not.
std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, tcp_endpoint_t const& where,
                              bool reuse_port);

class acceptor_t {
  public:
    // Binds; vexo::network_error_t when no endpoint can be bound.
    acceptor_t(asio::io_context& control, service_context_t& service,
               std::vector<std::unique_ptr<io_worker_t>>& workers, handler_pool_t* pool);

    std::vector<vexo::endpoint_t> const& endpoints() const noexcept { return endpoints_; }

    // On the control context.
    void start();
    void stop() noexcept;

  private:
    struct listening_socket_t {
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer rest;
    };

    void bind_all();
    void bind_defaults();
    void bind_listed();
    void adopt();
    void bind_group(std::vector<vexo::endpoint_t> const& group, bool required);
    // Binds `where` and sets `port` to the port it got. With `tell_taken`,
    // an address another process holds returns true and changes nothing;
    // otherwise a failure throws when `required`, else it is logged and
    // skipped.
    bool add(tcp_endpoint_t const& where, bool required, unsigned int& port, bool tell_taken);
    void accept(listening_socket_t& listener);
    void rest_then_accept(listening_socket_t& listener);
    void on_accept(listening_socket_t& listener, io_worker_t& worker, std::error_code error,
                   asio::ip::tcp::socket socket);

    asio::io_context& control_;
    service_context_t& service_;
    std::vector<std::unique_ptr<io_worker_t>>& workers_;
    handler_pool_t* const pool_;
    std::vector<std::unique_ptr<listening_socket_t>> listeners_;
    std::vector<vexo::endpoint_t> endpoints_;
    std::size_t next_worker_ = 0;
    bool stopping_ = false;
    log_rate_t refusals_;  // lines about connections with no address to limit them by
    std::error_code last_error_ = std::make_error_code(std::errc::address_not_available);
};

}  // namespace encwire::server_detail
