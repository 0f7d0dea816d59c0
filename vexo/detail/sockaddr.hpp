#pragma once

// Conversions between endpoint_t and the system's socket addresses; private
// to libvexo.

#include <sys/socket.h>

#include <string>

#include <vexo/endpoint.hpp>

namespace vexo::detail {

// False for an address family other than IPv4 and IPv6.
bool from_sockaddr(sockaddr const* address, socklen_t length, endpoint_t& result) noexcept;
socklen_t to_sockaddr(endpoint_t const& endpoint, sockaddr_storage& result) noexcept;

}  // namespace vexo::detail
