/*
 * Lists local endpoints on the protocol's port through the caller's socket layer, keeping no
 * state.
 */
#include <encwire/encwire.hpp>

#include <vexo/local_interfaces.hpp>

namespace encwire {

std::vector<vexo::endpoint_t> default_endpoints(vexo::socket_layer_t& sockets) {
    return vexo::local_interfaces(sockets, default_port);
}

}  // namespace encwire
