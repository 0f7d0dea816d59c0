#include <vexo/local_interfaces.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include <vexo/detail/sockaddr.hpp>
#include <vexo/network_error.hpp>

namespace vexo {

std::vector<endpoint_t> local_interfaces(socket_layer_t& /*sockets*/, unsigned int port) {
    if (port > 65535) {
        throw std::invalid_argument("vexo::local_interfaces: port " + std::to_string(port) +
                                    " is out of range (0 to 65535)");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No host name and no AI_PASSIVE: the resolver answers with the loopback
    // addresses, the interfaces of this host that are reached locally.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int const status = getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        if (status == EAI_SYSTEM) {
            throw network_error_t(std::error_code(errno, std::generic_category()),
                                  "vexo::local_interfaces: cannot list the local interfaces");
        }
        throw network_error_t(network_errc::resolver_failed,
                              std::string("vexo::local_interfaces: cannot list the local "
                                          "interfaces: ") +
                                  gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);

    std::vector<endpoint_t> result;
    for (addrinfo const* entry = found; entry != nullptr; entry = entry->ai_next) {
        endpoint_t endpoint;
        if (detail::from_sockaddr(entry->ai_addr, entry->ai_addrlen, endpoint)) {
            result.push_back(endpoint);
        }
    }
    return result;
}

}  // namespace vexo
