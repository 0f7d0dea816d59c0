#include "systemd.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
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

void systemd_notify(std::string const& state) noexcept {
    // 0: keep NOTIFY_SOCKET, since the state is sent more than once.
    static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace encwire_tool
