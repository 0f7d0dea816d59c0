#include <vexo/socket_layer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include <vexo/detail/sockaddr.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

namespace vexo {

namespace {

[[noreturn]] void throw_errno(std::string const& what, int error) {
    // A timeout set with SO_RCVTIMEO shows as EAGAIN.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        error = ETIMEDOUT;
    }
    throw network_error_t(std::error_code(error, std::generic_category()), what);
}

endpoint_t socket_name(int socket, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int const status = peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length);
    if (status != 0) {
        throw_errno("vexo: cannot read a socket's address", errno);
    }
    endpoint_t result;
    detail::from_sockaddr(raw, length, result);
    return result;
}

int family_of(endpoint_t const& endpoint) {
    return endpoint.family() == endpoint_t::family_t::ipv6 ? AF_INET6 : AF_INET;
}

void set_option(int socket, int level, int name, int value, char const* what) {
    if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
        throw_errno(std::string("vexo: cannot set ") + what, errno);
    }
}

void set_timeout(int socket, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        throw std::invalid_argument("vexo: a timeout of " + std::to_string(timeout.count()) +
                                    " ms is negative; 0 waits forever");
    }
    auto const ms = timeout.count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        throw_errno("vexo: cannot set a timeout", errno);
    }
}

// Sends every byte of `parts`, looping on short writes and interruptions.
void send_parts(int socket, iovec* parts, std::size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t const sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("vexo: send failed", errno);
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// Receives into data[done, size), advancing `done` as bytes arrive, so that
// a caller that sees an exception knows how far the read got. False when the
// peer closed the stream first.
bool receive_into(int socket, std::uint8_t* data, std::size_t size, std::size_t& done) {
    while (done < size) {
        ssize_t const got = ::recv(socket, data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("vexo: receive failed", errno);
        }
        if (got == 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

[[noreturn]] void throw_closed_after(std::size_t done, std::size_t size) {
    throw network_error_t(network_errc::peer_closed, "vexo: receive failed after " +
                                                         std::to_string(done) + " of " +
                                                         std::to_string(size) + " bytes");
}

// A connect interrupted by a signal goes on in the background: wait for it
// and take its outcome.
int finish_interrupted_connect(int socket) {
    pollfd waiting{socket, POLLOUT, 0};
    while (::poll(&waiting, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

}  // namespace

// connection_t

connection_t::connection_t() noexcept = default;

connection_t::connection_t(socket_handle_t socket) noexcept : socket_(std::move(socket)) {}

connection_t::connection_t(connection_t&& other) noexcept = default;

connection_t& connection_t::operator=(connection_t&& other) noexcept = default;

connection_t::~connection_t() = default;

bool connection_t::is_open() const noexcept {
    return socket_.is_open();
}

endpoint_t connection_t::peer() const {
    return socket_name(socket_.get(), true);
}

void connection_t::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_.get(), timeout);
}

void connection_t::send_all(std::uint8_t const* data, std::size_t size) {
    iovec part{const_cast<std::uint8_t*>(data), size};
    send_parts(socket_.get(), &part, 1);
}

bool connection_t::receive_exact(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    if (!receive_into(socket_.get(), data, size, done)) {
        if (done == 0) {
            return false;
        }
        throw_closed_after(done, size);
    }
    return true;
}

void connection_t::send_frame(std::vector<std::uint8_t> const& payload) {
    if (payload.size() > 0xFFFFFFFFu) {
        throw std::length_error("vexo: a frame holds at most 4294967295 bytes");
    }
    auto const size = static_cast<std::uint32_t>(payload.size());
    std::uint8_t header[frame_header_size] = {
        static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    iovec parts[2] = {{header, sizeof header},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    send_parts(socket_.get(), parts, payload.empty() ? 1 : 2);
}

void connection_t::send_frame_in_place(std::vector<std::uint8_t>& frame) {
    if (frame.size() < frame_header_size) {
        throw std::invalid_argument("vexo: a frame built in place starts with " +
                                    std::to_string(frame_header_size) +
                                    " bytes of room for its length");
    }
    std::size_t const payload = frame.size() - frame_header_size;
    if (payload > 0xFFFFFFFFu) {
        throw std::length_error("vexo: a frame holds at most 4294967295 bytes");
    }
    for (std::size_t i = 0; i < frame_header_size; ++i) {
        frame[i] = static_cast<std::uint8_t>(payload >> (8 * i));
    }
    send_all(frame.data(), frame.size());
}

std::optional<std::vector<std::uint8_t>> connection_t::receive_frame(std::size_t max_size) {
    if (!in_step_) {
        throw network_error_t(network_errc::out_of_step, "vexo: cannot receive a frame");
    }
    std::uint8_t header[frame_header_size];
    std::size_t done = 0;
    // Out of step unless the frame is read whole, or nothing of it was.
    in_step_ = false;
    try {
        if (!receive_into(socket_.get(), header, sizeof header, done)) {
            if (done == 0) {
                in_step_ = true;
                return std::nullopt;
            }
            throw_closed_after(done, sizeof header);
        }
    } catch (network_error_t const&) {
        in_step_ = done == 0;
        throw;
    }
    std::size_t const size = std::size_t{header[0]} | std::size_t{header[1]} << 8 |
                             std::size_t{header[2]} << 16 | std::size_t{header[3]} << 24;
    if (size > max_size) {
        throw parse_error_t("vexo: a frame of " + std::to_string(size) +
                            " bytes exceeds the limit of " + std::to_string(max_size) + " bytes");
    }
    std::vector<std::uint8_t> payload(size);
    done = 0;
    if (!receive_into(socket_.get(), payload.data(), size, done)) {
        throw_closed_after(done, size);
    }
    in_step_ = true;
    return payload;
}

void connection_t::shutdown_send() {
    if (::shutdown(socket_.get(), SHUT_WR) != 0) {
        throw_errno("vexo: shutdown failed", errno);
    }
}

void connection_t::close() noexcept {
    socket_.close();
}

// listener_t

listener_t::listener_t() noexcept = default;

listener_t::listener_t(socket_handle_t socket) noexcept : socket_(std::move(socket)) {}

listener_t::listener_t(listener_t&& other) noexcept = default;

listener_t& listener_t::operator=(listener_t&& other) noexcept = default;

listener_t::~listener_t() = default;

bool listener_t::is_open() const noexcept {
    return socket_.is_open();
}

endpoint_t listener_t::local_endpoint() const {
    return socket_name(socket_.get(), false);
}

void listener_t::set_accept_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_.get(), timeout);
}

connection_t listener_t::accept() {
    for (;;) {
        int const accepted = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            connection_t result(socket_handle_t::adopt(accepted));
            set_option(accepted, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
            return result;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            throw_errno("vexo: accept failed", errno);
        }
    }
}

void listener_t::close() noexcept {
    socket_.close();
}

// socket_layer_t

listener_t socket_layer_t::listen(endpoint_t const& where, int backlog) {
    std::string const what = "vexo: cannot listen on " + to_string(where);
    listener_t result(
        socket_handle_t::adopt(::socket(family_of(where), SOCK_STREAM | SOCK_CLOEXEC, 0)));
    int const socket = result.socket_.get();
    if (socket < 0) {
        throw_errno(what, errno);
    }
    set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    // IPv6 sockets take their own addresses only, so that [::] and 0.0.0.0
    // can both be bound on one port.
    if (where.family() == endpoint_t::family_t::ipv6) {
        set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
    }
    sockaddr_storage address{};
    socklen_t const length = detail::to_sockaddr(where, address);
    if (::bind(socket, reinterpret_cast<sockaddr const*>(&address), length) != 0 ||
        ::listen(socket, backlog) != 0) {
        throw_errno(what, errno);
    }
    return result;
}

connection_t socket_layer_t::connect(endpoint_t const& to) {
    std::string const what = "vexo: cannot connect to " + to_string(to);
    connection_t result(
        socket_handle_t::adopt(::socket(family_of(to), SOCK_STREAM | SOCK_CLOEXEC, 0)));
    int const socket = result.socket_.get();
    if (socket < 0) {
        throw_errno(what, errno);
    }
    sockaddr_storage address{};
    socklen_t const length = detail::to_sockaddr(to, address);
    if (::connect(socket, reinterpret_cast<sockaddr const*>(&address), length) != 0) {
        int const error = errno == EINTR ? finish_interrupted_connect(socket) : errno;
        if (error != 0) {
            throw_errno(what, error);
        }
    }
    set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    return result;
}

}  // namespace vexo
