#include <vexo/local_interfaces.hpp>

#include <stdexcept>
#include <string>

#include "sockaddr.hpp"

namespace vexo {

std::vector<endpoint_t> local_interfaces(socket_layer_t& /*sockets*/, unsigned int port) {
    if (port > 65535) {
        throw std::invalid_argument("vexo::local_interfaces: port " + std::to_string(port) +
                                    " is out of range (0 to 65535)");
    }
    // No host name and no AI_PASSIVE: the resolver answers with the loopback
    // addresses, the interfaces of this host that are reached locally.
    return detail::lookup(nullptr, port,
                          "vexo::local_interfaces: cannot list the local interfaces");
}

}  // namespace vexo
