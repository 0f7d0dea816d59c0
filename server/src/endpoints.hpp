#pragma once

// Endpoints between vexo's form and asio's, and a listening socket opened
// the one way the engine opens them (the service's and the metrics').

#include <asio/ip/tcp.hpp>

#include <system_error>

#include <vexo/endpoint.hpp>

namespace encwire::server_detail {

using tcp_endpoint_t = asio::ip::tcp::endpoint;

tcp_endpoint_t to_asio(vexo::endpoint_t const& endpoint);
vexo::endpoint_t from_asio(tcp_endpoint_t const& endpoint);

// Opens, binds and listens: SO_REUSEADDR, IPv6 only on an IPv6 address,
// SO_REUSEPORT when asked. The error says why not.
std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, tcp_endpoint_t const& where,
                              bool reuse_port);

}  // namespace encwire::server_detail
