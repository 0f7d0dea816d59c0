#pragma once

// Conversions between vexo::endpoint_t and the system's socket addresses,
// for the tool's own sockets (vexo keeps its conversions private).

#include <sys/socket.h>

#include <cstdint>

#include <vexo/endpoint.hpp>

namespace encwire_tool {

socklen_t to_sockaddr(vexo::endpoint_t const& endpoint, sockaddr_storage& storage);
// An IPv6 address, else IPv4.
vexo::endpoint_t from_sockaddr(sockaddr const& address);
// The same address at another port.
vexo::endpoint_t with_port(vexo::endpoint_t const& endpoint, std::uint16_t port);

}  // namespace encwire_tool
