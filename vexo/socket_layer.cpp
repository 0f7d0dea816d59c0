#include <vexo/socket_layer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <vexo/detail/sockaddr.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

namespace vexo {

namespace {

endpoint_t socket_name(int socket, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int const status = peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length);
    if (status != 0) {
        detail::throw_system_error("vexo: cannot read a socket's address", errno);
    }
    endpoint_t result;
    detail::from_sockaddr(raw, length, result);
    return result;
}

int family_of(endpoint_t const& endpoint) {
    return endpoint.family() == endpoint_t::family_t::ipv6 ? AF_INET6 : AF_INET;
}

void set_timeout(int socket, std::chrono::milliseconds timeout) {
    auto const ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        detail::throw_system_error("vexo: cannot set a timeout", errno);
    }
}

// A timeout set with SO_RCVTIMEO shows as EAGAIN.
[[noreturn]] void throw_io_error(char const* what, int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        throw network_error_t(std::string(what) + ": timed out");
    }
    detail::throw_system_error(what, error);
}

void close_socket(int& socket) noexcept {
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
}

}  // namespace

// connection_t

connection_t::connection_t() noexcept = default;

connection_t::connection_t(int socket) noexcept : socket_(socket) {}

connection_t::connection_t(connection_t&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

connection_t& connection_t::operator=(connection_t&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

connection_t::~connection_t() {
    close();
}

bool connection_t::is_open() const noexcept {
    return socket_ >= 0;
}

endpoint_t connection_t::peer() const {
    return socket_name(socket_, true);
}

void connection_t::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_, timeout);
}

void connection_t::send_all(std::uint8_t const* data, std::size_t size) {
    while (size > 0) {
        ssize_t const sent = ::send(socket_, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            detail::throw_system_error("vexo: send failed", errno);
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

bool connection_t::receive_exact(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t const got = ::recv(socket_, data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_io_error("vexo: receive failed", errno);
        }
        if (got == 0) {
            if (done == 0) {
                return false;
            }
            throw network_error_t("vexo: the peer closed the connection after " +
                                  std::to_string(done) + " of " + std::to_string(size) + " bytes");
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void connection_t::send_frame(std::vector<std::uint8_t> const& payload) {
    if (payload.size() > 0xFFFFFFFFu) {
        throw std::length_error("vexo: a frame holds at most 4294967295 bytes");
    }
    auto const size = static_cast<std::uint32_t>(payload.size());
    std::uint8_t const header[4] = {
        static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    send_all(header, sizeof header);
    send_all(payload.data(), payload.size());
}

std::optional<std::vector<std::uint8_t>> connection_t::receive_frame(std::size_t max_size) {
    std::uint8_t header[4];
    if (!receive_exact(header, sizeof header)) {
        return std::nullopt;
    }
    std::size_t const size = std::size_t{header[0]} | std::size_t{header[1]} << 8 |
                             std::size_t{header[2]} << 16 | std::size_t{header[3]} << 24;
    if (size > max_size) {
        throw parse_error_t("vexo: a frame of " + std::to_string(size) +
                            " bytes exceeds the limit of " + std::to_string(max_size) + " bytes");
    }
    std::vector<std::uint8_t> payload(size);
    if (size > 0 && !receive_exact(payload.data(), size)) {
        throw network_error_t("vexo: the peer closed the connection inside a frame of " +
                              std::to_string(size) + " bytes");
    }
    return payload;
}

void connection_t::shutdown_send() {
    if (::shutdown(socket_, SHUT_WR) != 0) {
        detail::throw_system_error("vexo: shutdown failed", errno);
    }
}

void connection_t::close() noexcept {
    close_socket(socket_);
}

// listener_t

listener_t::listener_t() noexcept = default;

listener_t::listener_t(int socket) noexcept : socket_(socket) {}

listener_t::listener_t(listener_t&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}

listener_t& listener_t::operator=(listener_t&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

listener_t::~listener_t() {
    close();
}

bool listener_t::is_open() const noexcept {
    return socket_ >= 0;
}

endpoint_t listener_t::local_endpoint() const {
    return socket_name(socket_, false);
}

void listener_t::set_accept_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_, timeout);
}

connection_t listener_t::accept() {
    for (;;) {
        int const accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            return connection_t(accepted);
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            throw_io_error("vexo: accept failed", errno);
        }
    }
}

void listener_t::close() noexcept {
    close_socket(socket_);
}

// socket_layer_t

listener_t socket_layer_t::listen(endpoint_t const& where, int backlog) {
    std::string const what = "vexo: cannot listen on " + to_string(where);
    int const socket = ::socket(family_of(where), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        detail::throw_system_error(what, errno);
    }
    listener_t result(socket);  // closes the socket on every failure below
    int const on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPv6 sockets take their own addresses only, so that [::] and 0.0.0.0
    // can both be bound on one port.
    if (where.family() == endpoint_t::family_t::ipv6) {
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    sockaddr_storage address{};
    socklen_t const length = detail::to_sockaddr(where, address);
    if (::bind(socket, reinterpret_cast<sockaddr const*>(&address), length) != 0 ||
        ::listen(socket, backlog) != 0) {
        detail::throw_system_error(what, errno);
    }
    return result;
}

connection_t socket_layer_t::connect(endpoint_t const& to) {
    std::string const what = "vexo: cannot connect to " + to_string(to);
    int const socket = ::socket(family_of(to), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        detail::throw_system_error(what, errno);
    }
    connection_t result(socket);
    sockaddr_storage address{};
    socklen_t const length = detail::to_sockaddr(to, address);
    if (::connect(socket, reinterpret_cast<sockaddr const*>(&address), length) != 0) {
        detail::throw_system_error(what, errno);
    }
    return result;
}

}  // namespace vexo
