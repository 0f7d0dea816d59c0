#include "service.hpp"

#include <encwire/encwire.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <unordered_map>

#include <vexo/local_interfaces.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_handle.hpp>
#include <vexo/socket_layer.hpp>

#include "log.hpp"
#include "net.hpp"
#include "protocol.hpp"

namespace encwire_tool {

namespace {

using clock_type = std::chrono::steady_clock;
using vexo::socket_handle_t;

[[noreturn]] void throw_errno(std::string const& what, int error = errno) {
    throw vexo::network_error_t(std::error_code(error, std::generic_category()), what);
}

std::string error_text(int error) {
    return std::generic_category().message(error);
}

// A server of this kind holds a descriptor per connection: take what the
// system allows, not the shell's default soft limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct connection_state_t {
    socket_handle_t socket;
    std::string peer;
    bytes_t in;   // the start of a frame not yet whole
    bytes_t out;  // replies not yet sent
    std::size_t out_sent = 0;
    clock_type::time_point last_received;
    bool waiting_to_write = false;
};

// Kept when empty up to this; larger buffers go back after use, so that an
// idle connection holds next to nothing.
constexpr std::size_t kept_capacity = 4096;

}  // namespace

struct service_t::state_t {
    service_options_t options;
    log_t& log;
    socket_handle_t epoll;
    socket_handle_t wake;
    std::vector<socket_handle_t> listeners;
    std::vector<vexo::endpoint_t> endpoints;
    std::unordered_map<int, connection_state_t> connections;
    bytes_t scratch = bytes_t(vexo::frame_header_size + request_limit);
    clock_type::time_point accept_paused_until{};
    bool stopping = false;

    state_t(service_options_t const& o, log_t& l) : options(o), log(l) {}

    void watch(int fd, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (::epoll_ctl(epoll.get(), operation, fd, &event) != 0) {
            throw_errno("encwire serve: epoll_ctl");
        }
    }

    void bind_all() {
        vexo::socket_layer_t sockets;
        auto wanted = options.port == encwire::default_port
                          ? encwire::default_endpoints(sockets)
                          : vexo::local_interfaces(sockets, options.port);
        int last_error = EADDRNOTAVAIL;
        unsigned int port = options.port;
        for (auto endpoint : wanted) {
            // With port 0, every endpoint takes the port the first one got.
            if (port != options.port) {
                endpoint = with_port(endpoint, static_cast<std::uint16_t>(port));
            }
            int const family =
                endpoint.family() == vexo::endpoint_t::family_t::ipv6 ? AF_INET6 : AF_INET;
            socket_handle_t socket = socket_handle_t::adopt(
                ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            int const on = 1;
            sockaddr_storage address{};
            socklen_t const length = to_sockaddr(endpoint, address);
            if (!socket.is_open() ||
                ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                (family == AF_INET6 &&
                 ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
                ::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), length) != 0 ||
                ::listen(socket.get(), SOMAXCONN) != 0) {
                last_error = errno;
                log.line("skipped " + vexo::to_string(endpoint) + ": " + error_text(errno));
                continue;
            }
            sockaddr_storage bound{};
            socklen_t bound_length = sizeof bound;
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
            endpoints.push_back(from_sockaddr(reinterpret_cast<sockaddr const&>(bound)));
            port = endpoints.back().port();
            watch(socket.get(), EPOLLIN, EPOLL_CTL_ADD);
            listeners.push_back(std::move(socket));
        }
        if (listeners.empty()) {
            throw_errno(
                "encwire serve: no endpoint could be bound on port " + std::to_string(options.port),
                last_error);
        }
    }

    bool is_listener(int fd) const {
        return std::any_of(listeners.begin(), listeners.end(),
                           [fd](socket_handle_t const& l) { return l.get() == fd; });
    }

    void set_accepting(bool on) {
        for (auto const& listener : listeners) {
            watch(listener.get(), on ? std::uint32_t{EPOLLIN} : std::uint32_t{0}, EPOLL_CTL_MOD);
        }
    }

    void accept_from(int listener) {
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int const fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the waiting connections stay queued
                    // for a moment instead of spinning here.
                    log.line("accepting paused: " + error_text(errno));
                    accept_paused_until = clock_type::now() + std::chrono::milliseconds(100);
                    set_accepting(false);
                }
                return;  // EAGAIN: all taken; anything else: the peer is gone
            }
            socket_handle_t socket = socket_handle_t::adopt(fd);
            std::string const peer =
                vexo::to_string(from_sockaddr(reinterpret_cast<sockaddr const&>(address)));
            if (connections.size() >= options.max_connections) {
                log.line("refused " + peer + ": " + std::to_string(connections.size()) +
                         " connections open, the most allowed");
                continue;  // closed as `socket` goes
            }
            int const on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            connection_state_t& c = connections[fd];
            c.socket = std::move(socket);
            c.peer = peer;
            c.last_received = clock_type::now();
            log.line("opened " + peer + " (" + std::to_string(connections.size()) + " open)");
        }
    }

    void close_connection(int fd, std::string const& why) {
        auto const found = connections.find(fd);
        if (found == connections.end()) {
            return;
        }
        std::string const peer = found->second.peer;
        connections.erase(found);  // closes the socket, which leaves the epoll set
        log.line("closed " + peer + ": " + why + " (" + std::to_string(connections.size()) +
                 " open)");
    }

    // Sends what is pending; false when the connection was closed.
    bool flush(int fd, connection_state_t& c) {
        while (c.out_sent < c.out.size()) {
            ssize_t const sent =
                ::send(fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Read no more until the client takes its replies.
                    if (!c.waiting_to_write) {
                        c.waiting_to_write = true;
                        watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                    }
                    return true;
                }
                close_connection(fd, "send failed: " + error_text(errno));
                return false;
            }
            c.out_sent += static_cast<std::size_t>(sent);
        }
        c.out.clear();
        c.out_sent = 0;
        if (c.out.capacity() > kept_capacity) {
            bytes_t().swap(c.out);
        }
        if (c.waiting_to_write) {
            c.waiting_to_write = false;
            watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        }
        return true;
    }

    void receive_from(int fd, connection_state_t& c) {
        // At most one partial frame is held: never more than its limit.
        std::size_t const room = c.in.empty() ? scratch.size() : scratch.size() - c.in.size();
        ssize_t const got = ::recv(fd, scratch.data(), room, 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_connection(fd, "receive failed: " + error_text(errno));
            }
            return;
        }
        if (got == 0) {
            close_connection(
                fd, c.in.empty() ? "the client closed it" : "the client closed it inside a frame");
            return;
        }
        c.last_received = clock_type::now();
        std::uint8_t const* data = scratch.data();
        auto size = static_cast<std::size_t>(got);
        if (!c.in.empty()) {
            c.in.insert(c.in.end(), scratch.data(), scratch.data() + size);
            data = c.in.data();
            size = c.in.size();
        }
        std::size_t at = 0;
        while (size - at >= vexo::frame_header_size) {
            std::uint8_t const* header = data + at;
            std::size_t const length = std::size_t{header[0]} | std::size_t{header[1]} << 8 |
                                       std::size_t{header[2]} << 16 | std::size_t{header[3]} << 24;
            if (length > request_limit) {
                close_connection(fd, "refused a frame of " + std::to_string(length) +
                                         " bytes, above the limit of " +
                                         std::to_string(request_limit));
                return;
            }
            if (size - at - vexo::frame_header_size < length) {
                break;
            }
            std::string const rejection =
                append_reply(header + vexo::frame_header_size, length, c.out);
            if (!rejection.empty()) {
                log.line("rejected a message from " + c.peer + ": " + rejection);
            }
            at += vexo::frame_header_size + length;
        }
        if (c.in.empty()) {
            c.in.assign(data + at, data + size);
        } else {
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (c.in.empty() && c.in.capacity() > kept_capacity) {
            bytes_t().swap(c.in);
        }
        flush(fd, c);
    }

    void close_idle(clock_type::time_point now) {
        std::vector<std::pair<int, bool>> idle;
        for (auto const& [fd, c] : connections) {
            if (now - c.last_received >= options.idle_timeout) {
                idle.emplace_back(fd, !c.in.empty());
            }
        }
        for (auto const& [fd, inside_frame] : idle) {
            close_connection(fd, inside_frame ? "stopped inside a frame for the idle timeout"
                                              : "idle for the idle timeout");
        }
    }

    // Stops accepting, sends the replies in flight for up to half a second,
    // closes everything.
    void shut_down() {
        for (auto const& listener : listeners) {
            ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
        }
        listeners.clear();
        log.line("stopping: " + std::to_string(connections.size()) + " connections open");
        auto const deadline = clock_type::now() + std::chrono::milliseconds(500);
        for (auto& [fd, c] : connections) {
            while (c.out_sent < c.out.size() && clock_type::now() < deadline) {
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 50);
                ssize_t const sent =
                    ::send(fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
                c.out_sent += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            }
        }
        connections.clear();
        log.line("stopped");
    }
};

service_t::service_t(service_options_t const& options, log_t& log)
    : state_(std::make_unique<state_t>(options, log)) {
    raise_descriptor_limit();
    state_->epoll = socket_handle_t::adopt(::epoll_create1(EPOLL_CLOEXEC));
    state_->wake = socket_handle_t::adopt(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state_->epoll.is_open() || !state_->wake.is_open()) {
        throw_errno("encwire serve: cannot make its event loop");
    }
    state_->watch(state_->wake.get(), EPOLLIN, EPOLL_CTL_ADD);
    state_->bind_all();
}

service_t::~service_t() = default;

std::vector<vexo::endpoint_t> const& service_t::endpoints() const noexcept {
    return state_->endpoints;
}

void service_t::stop() noexcept {
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const written = ::write(state_->wake.get(), &one, sizeof one);
}

void service_t::run(bool watch_signals) {
    state_t& s = *state_;
    socket_handle_t signals;
    if (watch_signals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        signals = socket_handle_t::adopt(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!signals.is_open()) {
            throw_errno("encwire serve: signalfd");
        }
        s.watch(signals.get(), EPOLLIN, EPOLL_CTL_ADD);
    }
    constexpr int batch = 256;
    epoll_event events[batch];
    auto next_sweep = clock_type::now();
    for (;;) {
        int const ready = ::epoll_wait(s.epoll.get(), events, batch, 100);
        if (ready < 0 && errno != EINTR) {
            throw_errno("encwire serve: epoll_wait");
        }
        bool stop_now = false;
        for (int i = 0; i < ready; ++i) {
            int const fd = events[i].data.fd;
            if (fd == s.wake.get() || (signals.is_open() && fd == signals.get())) {
                stop_now = true;
            } else if (s.is_listener(fd)) {
                s.accept_from(fd);
            } else if (auto found = s.connections.find(fd); found != s.connections.end()) {
                connection_state_t& c = found->second;
                if ((events[i].events & EPOLLOUT) != 0) {
                    s.flush(fd, c);
                } else if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    s.receive_from(fd, c);
                }
            }
        }
        if (stop_now) {
            s.shut_down();
            return;
        }
        auto const now = clock_type::now();
        if (now >= next_sweep) {
            s.close_idle(now);
            if (s.accept_paused_until != clock_type::time_point{} && now >= s.accept_paused_until) {
                s.accept_paused_until = {};
                s.set_accepting(true);
            }
            next_sweep = now + std::chrono::milliseconds(100);
        }
    }
}

}  // namespace encwire_tool
