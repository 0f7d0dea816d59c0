#pragma once

// Accepting connections: every default endpoint bound at one port and the
// ones listed, or the sockets handed in (socket activation); each
// connection handed to the next I/O worker in turn, on its way in
// (transport.hpp) or, plain and from a source trusted with no PROXY header,
// straight to its session; the caps (in all and per peer address) refuse
// the rest, and accepting rests for a moment when the process is out of
// descriptors instead of spinning.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <encwire/encwire.hpp>
#include <vexo/endpoint.hpp>

#include "endpoints.hpp"
#include "proxy_header.hpp"
#include "service_context.hpp"
#include "tls.hpp"
#include "transport.hpp"
#include "worker_pool.hpp"

namespace encwire::server_detail {

// Where and how the service listens, as the server's options say.
struct listen_settings_t {
    unsigned int port = default_port;
    std::vector<std::string> listen;
    bool reuse_port = false;
    std::vector<int> adopted_listeners;
    // SO_SNDBUF of each connection; 0 leaves the kernel's.
    std::size_t send_buffer = std::size_t{64} * 1024;
    // The balancers whose connections begin with a PROXY header.
    proxy_sources_t proxy_sources;
};

class acceptor_t {
  public:
    // Binds; vexo::network_error_t when no endpoint can be bound. New
    // connections take their stream from `tls`.
    acceptor_t(asio::io_context& control, service_context_t& service, tls_t const& tls,
               listen_settings_t settings, std::vector<std::unique_ptr<io_worker_t>>& workers,
               handler_pool_t* pool);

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
    tls_t const& tls_;
    listen_settings_t const settings_;
    std::vector<std::unique_ptr<io_worker_t>>& workers_;
    handler_pool_t* const pool_;
    arrive_t const arrive_;  // makes the session of a connection at the end of its way in
    std::vector<std::unique_ptr<listening_socket_t>> listeners_;
    std::vector<vexo::endpoint_t> endpoints_;
    std::size_t next_worker_ = 0;
    bool stopping_ = false;
    log_rate_t refusals_;  // lines about connections with no address to limit them by
    std::error_code last_error_ = std::make_error_code(std::errc::address_not_available);
};

}  // namespace encwire::server_detail
