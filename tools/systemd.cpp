#include "systemd.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace encwire_tool {

std::vector<int> systemd_listeners() {
    // 1: unset LISTEN_FDS and LISTEN_PID, so that a child never takes the
    // sockets for its own.
    int const count = sd_listen_fds(1);
    if (count < 0) {
        throw std::runtime_error("the sockets systemd passed cannot be read: " +
                                 std::string(std::strerror(-count)));
    }
    std::vector<int> listeners;
    listeners.reserve(static_cast<std::size_t>(count));
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        // Listening, a stream, any family.
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            throw std::runtime_error("socket " + std::to_string(fd) +
                                     " passed by systemd is no listening stream socket");
        }
        // The server's own sockets are close-on-exec; these come without.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        listeners.push_back(fd);
    }
    return listeners;
}

bool listens_on_loopback(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false;
    }
    if (address.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const*>(&address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

void systemd_notify(std::string const& state) noexcept {
    // 0: keep NOTIFY_SOCKET, since the state is sent more than once.
    static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace encwire_tool
