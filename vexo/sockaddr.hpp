#pragma once

// Conversions between endpoint_t and the system's socket addresses; private
// to libvexo.

#include <sys/socket.h>

#include <string>
#include <vector>

#include <vexo/endpoint.hpp>

namespace vexo::detail {

// False for an address family other than IPv4 and IPv6.
bool from_sockaddr(sockaddr const* address, socklen_t length, endpoint_t& result) noexcept;
socklen_t to_sockaddr(endpoint_t const& endpoint, sockaddr_storage& result) noexcept;

// The stream endpoints getaddrinfo gives for `host` (nullptr: this host's
// loopback addresses) at `port`, each once, in its order; perhaps none.
// network_error_t with `what` and the resolver's reason when it fails.
std::vector<endpoint_t> lookup(char const* host, unsigned int port, std::string const& what);

}  // namespace vexo::detail
