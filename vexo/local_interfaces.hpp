#pragma once

#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/export.hpp>
#include <vexo/socket_layer.hpp>

namespace vexo {

// The endpoints at which this host's local interfaces are reached on `port`,
// in the system resolver's order (typically [::1] then 127.0.0.1). Raises
// std::invalid_argument for a port above 65535 and network_error_t when the
// resolver fails.
//
// `sockets` is not used here: the parameter is the framework's signature, and
// leaves room for a socket layer that carries a resolver of its own.
VEXO_EXPORT std::vector<endpoint_t> local_interfaces(socket_layer_t& sockets, unsigned int port);

}  // namespace vexo
