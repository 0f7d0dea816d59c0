/*
 * Opens, accepts and connects TCP sockets, then moves raw bytes or header-and-payload frames over
 * them, raising system failures as network_error_t. A connection comes either from a listener's
 * accept or from start_connect followed by finish, and both paths hand it out blocking, with
 * TCP_NODELAY set. Timed waits go through wait_ready against absolute deadlines, which for a
 * connection combine the timeout of the operation with its overall deadline. The frame calls share
 * in_step_: a frame that stops partway clears it, and later frame calls are then refused. The
 * plain byte calls neither test nor change that flag.
 */
#include <vexo/socket_layer.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

#include "sockaddr.hpp"

namespace vexo {

namespace {

using clock_type = std::chrono::steady_clock;
using deadline_t = std::optional<clock_type::time_point>;

// The code is a parameter, not read from errno here, so callers can also raise conditions they
// found themselves, such as ETIMEDOUT or ENOTCONN. The generic category lets these compare equal
// to std::errc values.
[[noreturn]] void throw_errno(std::string const& what, int error) {
    throw network_error_t(std::error_code(error, std::generic_category()), what);
}

endpoint_t socket_name(int socket, bool peer) {
    // sockaddr_storage has room for an IPv4 or an IPv6 address. The length goes in as the space
    // available and comes back as the size of the address.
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

// Fits options whose value is an int, since the size passed is that of `value`. `what` goes into
// the error text only.
void set_option(int socket, int level, int name, int value, char const* what) {
    if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
        throw_errno(std::string("vexo: cannot set ") + what, errno);
    }
}

// Throws before the caller assigns anything, so a refused timeout leaves the previous setting in
// place.
std::chrono::milliseconds checked_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        throw std::invalid_argument("vexo: a timeout of " + std::to_string(timeout.count()) +
                                    " ms is negative; 0 waits forever");
    }
    return timeout;
}

// An empty deadline means no limit, so a set one wins over it, and the result is empty only when
// both are. Comparing the optionals themselves would not do: an empty optional orders before every
// value and would win.
deadline_t earliest(deadline_t a, deadline_t b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

// Waits until `socket` is ready for `what`, or raises timed_out when
// `deadline` passes first.
void wait_or_time_out(int socket, readiness_t what, deadline_t deadline, char const* text) {
    if (!wait_ready(socket, what, deadline)) {
        throw_errno(text, ETIMEDOUT);
    }
}

// Sends every byte of `parts`, looping on short writes and interruptions,
// adding to `sent` as they go, so that a caller that sees an exception knows
// whether any byte left. With a deadline the socket is written without
// blocking, and waited for while it is full.
void send_parts(int socket, iovec* parts, std::size_t count, deadline_t deadline,
                std::size_t& sent_total) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. MSG_DONTWAIT keeps sendmsg from sleeping past the deadline when the
    // socket's buffer is full.
    int const flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t const sent = ::sendmsg(socket, &message, flags);
        if (sent < 0) {
            // An interruption after some bytes were taken shows as a short count, so EINTR means
            // none were and the same parts can be sent again.
            if (errno == EINTR) {
                continue;
            }
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Sending is tried first and waited for only when the buffer is full, so a send
                // that finds room costs no poll.
                wait_or_time_out(socket, readiness_t::writable, deadline, "vexo: send failed");
                continue;
            }
            throw_errno("vexo: send failed", errno);
        }
        auto left = static_cast<std::size_t>(sent);
        sent_total += left;
        // Drops the parts that went out whole. With parts of 4 and 10 bytes and 6 sent, the first
        // is dropped and 2 bytes are left over, so the second then starts 2 bytes in with 8 to go.
        // The >= also drops an empty part, so a send of size 0 ends after one pass.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            // This changes the caller's iovec array, which must not be reused after the call; the
            // bytes it points to are untouched.
            parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// What a receive may wait: `timeout` for its first byte, then `timeout`
// from that byte for the rest.
struct receive_clock_t {
    std::chrono::milliseconds timeout;
    deadline_t overall;  // the connection's deadline, if any
    deadline_t from_first_byte{};

    // With neither a timeout nor a deadline there is nothing to poll for, and receive_into simply
    // blocks in recv.
    bool waits() const { return timeout.count() > 0 || overall.has_value(); }
    // Until a byte has come, the timeout is counted anew at each call; afterwards the limit is
    // fixed. With a timeout of 500 ms and a first byte after 400 ms, the rest must arrive within
    // 900 ms of the start, or by the overall deadline if that is sooner.
    deadline_t next_deadline() const {
        return earliest(overall, from_first_byte ? from_first_byte : deadline_after(timeout));
    }
    // Only the first call sets the limit, so a peer that trickles single bytes cannot keep pushing
    // it back.
    void got_bytes() {
        if (!from_first_byte) {
            from_first_byte = deadline_after(timeout);
        }
    }
};

// Receives into data[done, size), advancing `done` as bytes arrive, so that
// a caller that sees an exception knows how far the read got. False when the
// peer closed the stream first.
bool receive_into(int socket, std::uint8_t* data, std::size_t size, std::size_t& done,
                  receive_clock_t& clock) {
    // A size of 0 returns true without touching the socket.
    while (done < size) {
        if (clock.waits()) {
            wait_or_time_out(socket, readiness_t::readable, clock.next_deadline(),
                             "vexo: receive failed");
        }
        // Once the socket is readable, recv returns whatever has arrived, even if less than asked
        // for, and the loop collects the rest.
        ssize_t const got = ::recv(socket, data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("vexo: receive failed", errno);
        }
        // At least one byte was asked for, so 0 can only mean the end of the stream.
        if (got == 0) {
            return false;
        }
        clock.got_bytes();
        done += static_cast<std::size_t>(got);
    }
    return true;
}

[[noreturn]] void throw_closed_after(std::size_t done, std::size_t size) {
    throw network_error_t(network_errc::peer_closed, "vexo: receive failed after " +
                                                         std::to_string(done) + " of " +
                                                         std::to_string(size) + " bytes");
}

// A socket waited for without blocking blocks again once it is handed out.
// False, with errno set, when it cannot be.
bool make_blocking(int socket) noexcept {
    // Reads the flags first and clears one bit, so the descriptor's other status flags survive.
    int const flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// accept(2): these come from a connection that arrived and failed, or from
// the network under it, and the next accept may well succeed.
bool worth_retrying_accept(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        // Running out of descriptors (EMFILE, ENFILE) ends up here: the connection stays queued,
        // so trying again at once would only spin.
        default:
            return false;
    }
}

// Sends a whole frame. One sent in part leaves the peer inside it, out of
// step; one of which no byte left leaves the stream as it was.
void send_frame_parts(int socket, iovec* parts, std::size_t count, deadline_t deadline,
                      bool& in_step) {
    std::size_t sent = 0;
    try {
        send_parts(socket, parts, count, deadline, sent);
    } catch (...) {
        // A timeout before the first byte keeps the stream usable and the frame may be sent again;
        // one after 5 of 20 bytes does not, as the peer would take the next header for the missing
        // 15.
        in_step = sent == 0;
        throw;
    }
}

// poll(2) passes over a negative descriptor and waits out its timeout, so a
// closed connection is refused before it gets there.
void check_open(socket_handle_t const& socket, char const* what) {
    if (!socket.is_open()) {
        throw_errno(what, ENOTCONN);
    }
}

// The frame calls run this before they can write the flag, so a stream once out of step is not
// brought back by another frame call.
void check_in_step(bool in_step) {
    if (!in_step) {
        throw network_error_t(network_errc::out_of_step, "vexo: cannot go on with this stream");
    }
}

}  // namespace

// True also when poll reports an error or a hang-up, so the caller must make its next socket call
// to learn what happened. False means that the deadline passed, and an empty deadline waits
// without limit.
bool wait_ready(int descriptor, readiness_t what, deadline_t deadline) {
    short const events = what == readiness_t::readable ? POLLIN : POLLOUT;
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            // Rounded up: with 0.4 ms left, rounding down would give poll a wait of 0 and spin
            // until the deadline.
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_type::now());
            // A deadline already passed returns false without a poll, even if the socket happens
            // to be ready.
            if (left.count() <= 0) {
                return false;
            }
            // poll takes an int of milliseconds, about 24 days at most. A longer wait is cut to
            // that and the loop goes round again.
            wait_ms =
                static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        pollfd waiting{descriptor, events, 0};
        int const ready = ::poll(&waiting, 1, wait_ms);
        if (ready > 0) {
            return true;
        }
        // A wait that ran out or was interrupted falls through to the top of the loop, where the
        // time left is worked out afresh.
        if (ready < 0 && errno != EINTR) {
            throw_errno("vexo: cannot wait for a socket", errno);
        }
    }
}

// connection_t

connection_t::connection_t() noexcept = default;

connection_t::connection_t(socket_handle_t socket) noexcept : socket_(std::move(socket)) {}

connection_t::connection_t(connection_t&& other) noexcept = default;

// The socket held before is closed by the handle's own move assignment, and `other` is left
// closed.
connection_t& connection_t::operator=(connection_t&& other) noexcept = default;

connection_t::~connection_t() = default;

bool connection_t::is_open() const noexcept {
    return socket_.is_open();
}

int connection_t::descriptor() const noexcept {
    return socket_.get();
}

// True when the stream is open, in step and has nothing to read: neither waiting data, nor an end
// of stream, nor an error. It describes this moment only, as bytes may arrive right after.
bool connection_t::is_quiet() const noexcept {
    if (!socket_.is_open() || !in_step_) {
        return false;
    }
    std::uint8_t byte = 0;
    for (;;) {
        // MSG_PEEK leaves a waiting byte in place for the next read, and MSG_DONTWAIT keeps the
        // probe from blocking.
        ssize_t const got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0: the peer's end of stream; an error: a reset, or worse.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Asks the system each time, so it raises network_error_t once the connection is closed.
endpoint_t connection_t::peer() const {
    return socket_name(socket_.get(), true);
}

void connection_t::set_receive_timeout(std::chrono::milliseconds timeout) {
    receive_timeout_ = checked_timeout(timeout);
}

void connection_t::set_send_timeout(std::chrono::milliseconds timeout) {
    send_timeout_ = checked_timeout(timeout);
}

// A point in time, not a duration: it bounds all later timed sends and receives together until
// replaced, and an empty value lifts it. read_some and write_some do not consult it.
void connection_t::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
}

// On failure the caller is not told how many bytes left, so the stream's position is then unknown
// to it.
void connection_t::send_all(std::uint8_t const* data, std::size_t size) {
    check_open(socket_, "vexo: send failed");
    // iovec has no const form; sendmsg only reads through the pointer.
    iovec part{const_cast<std::uint8_t*>(data), size};
    std::size_t sent = 0;
    // The deadline is fixed here once for the whole send, however many pieces it takes.
    send_parts(socket_.get(), &part, 1, earliest(deadline_, deadline_after(send_timeout_)), sent);
}

// False means the peer closed before the first byte; a close after that raises peer_closed. A size
// of 0 is true at once.
bool connection_t::receive_exact(std::uint8_t* data, std::size_t size) {
    check_open(socket_, "vexo: receive failed");
    std::size_t done = 0;
    receive_clock_t clock{receive_timeout_, deadline_};
    if (!receive_into(socket_.get(), data, size, done, clock)) {
        if (done == 0) {
            return false;
        }
        throw_closed_after(done, size);
    }
    return true;
}

void connection_t::send_frame(std::vector<std::uint8_t> const& payload) {
    check_open(socket_, "vexo: send failed");
    check_in_step(in_step_);
    std::uint8_t header[frame_header_size];
    // Runs before any byte is sent, so an exception from here leaves the stream in step.
    write_frame_header(header, payload.size());
    iovec parts[2] = {{header, sizeof header},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    // Header and payload go to the system in one call, without copying the payload behind the
    // header. An empty payload is left out, and the header goes alone.
    send_frame_parts(socket_.get(), parts, payload.empty() ? 1 : 2,
                     earliest(deadline_, deadline_after(send_timeout_)), in_step_);
}

void connection_t::send_frame_in_place(std::vector<std::uint8_t>& frame) {
    check_open(socket_, "vexo: send failed");
    check_in_step(in_step_);
    // Works on the caller's own buffer, which then goes out as a single part, so the caller must
    // expect it to be changed.
    finish_frame(frame);
    iovec part{frame.data(), frame.size()};
    send_frame_parts(socket_.get(), &part, 1, earliest(deadline_, deadline_after(send_timeout_)),
                     in_step_);
}

// An empty optional means the peer closed between frames; an empty vector is a frame that carried
// no payload. Callers must tell the two apart.
std::optional<std::vector<std::uint8_t>> connection_t::receive_frame(std::size_t max_size) {
    check_open(socket_, "vexo: receive failed");
    check_in_step(in_step_);
    frame_reader_t reader(max_size);
    receive_clock_t clock{receive_timeout_, deadline_};
    std::uint8_t header[frame_header_size];
    std::size_t done = 0;
    // Out of step unless the frame is read whole, or nothing of it was.
    in_step_ = false;
    try {
        if (!receive_into(socket_.get(), header, sizeof header, done, clock)) {
            if (done == 0) {
                // Nothing of a frame was read, so the stream ended on a boundary and this side may
                // still send frames.
                in_step_ = true;
                return std::nullopt;
            }
            throw_closed_after(done, sizeof header);
        }
    } catch (network_error_t const&) {
        // A timeout before the first header byte puts the flag back, so an idle caller can simply
        // call again. Part of a header read leaves it false.
        in_step_ = done == 0;
        throw;
    }
    // From here on an exception leaves in_step_ false: the header is consumed, and another read
    // would take payload bytes for a header.
    reader.feed(header, sizeof header);
    if (auto empty = reader.next()) {  // a frame with no payload
        in_step_ = true;
        return std::vector<std::uint8_t>();
    }
    // The header was accepted: read exactly the payload and hand it to the
    // reader, which gives it back in place.
    std::vector<std::uint8_t> payload(reader.missing());
    // The count starts again for the payload, but the clock does not: header and payload share the
    // limit set by the header's first byte.
    done = 0;
    if (!receive_into(socket_.get(), payload.data(), payload.size(), done, clock)) {
        throw_closed_after(done, payload.size());
    }
    reader.feed(payload.data(), payload.size());
    if (!reader.next()) {
        throw std::logic_error("vexo: a whole frame's payload was not taken");
    }
    in_step_ = true;
    return payload;
}

// An empty optional means nothing has arrived yet, while 0 means the peer closed the stream, or
// that `size` was 0.
std::optional<std::size_t> connection_t::read_some(std::uint8_t* data, std::size_t size) {
    check_open(socket_, "vexo: receive failed");
    for (;;) {
        // The flag makes this one call non-blocking and leaves the descriptor itself blocking for
        // the other methods.
        ssize_t const got = ::recv(socket_.get(), data, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throw_errno("vexo: receive failed", errno);
        }
    }
}

// May take fewer bytes than `size`, and the caller must offer the rest later. An empty optional
// means the buffer is full for now.
std::optional<std::size_t> connection_t::write_some(std::uint8_t const* data, std::size_t size) {
    check_open(socket_, "vexo: send failed");
    for (;;) {
        ssize_t const sent = ::send(socket_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throw_errno("vexo: send failed", errno);
        }
    }
}

// Ends the sending direction only: the peer reads to an end of stream, while this side can go on
// receiving.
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

// Read back from the system, so after listening on port 0 it gives the port that was really
// assigned.
endpoint_t listener_t::local_endpoint() const {
    return socket_name(socket_.get(), false);
}

void listener_t::set_accept_timeout(std::chrono::milliseconds timeout) {
    accept_timeout_ = checked_timeout(timeout);
}

connection_t listener_t::accept() {
    // Worked out once before the loop, so a retry after a failed connection polls for what is left
    // of the timeout, not for a fresh one.
    deadline_t const deadline = deadline_after(accept_timeout_);
    for (;;) {
        if (deadline) {
            wait_or_time_out(socket_.get(), readiness_t::readable, deadline, "vexo: accept failed");
        }
        // Non-blocking when waited for: another thread may have taken the
        // connection that woke this one.
        int const accepted = ::accept4(socket_.get(), nullptr, nullptr,
                                       SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0));
        if (accepted >= 0) {
            // Owned before anything else is done with it, so the exceptions below close it.
            connection_t result(socket_handle_t::adopt(accepted));
            if (deadline && !make_blocking(accepted)) {
                throw_errno("vexo: accept failed", errno);
            }
            // Turns off Nagle's algorithm, which could hold a small frame back until earlier data
            // is acknowledged.
            set_option(accepted, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
            return result;
        }
        int const error = errno;
        if (deadline && (error == EAGAIN || error == EWOULDBLOCK)) {
            continue;
        }
        if (!worth_retrying_accept(error)) {
            throw_errno("vexo: accept failed", error);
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
    // A failed socket call gives -1, which the handle holds as closed, so one test after adopting
    // is enough.
    int const socket = result.socket_.get();
    if (socket < 0) {
        throw_errno(what, errno);
    }
    // Has to come before bind to take effect. It lets a restarted server bind its port while old
    // connections on it are still in TIME_WAIT.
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
    return connect(to, std::chrono::milliseconds(0));
}

connection_t socket_layer_t::connect(endpoint_t const& to, std::chrono::milliseconds timeout) {
    // The timeout is checked before a socket is opened, and the deadline covers the whole attempt.
    deadline_t const deadline = deadline_after(checked_timeout(timeout));
    pending_connection_t pending = start_connect(to);
    for (;;) {
        // Asked before any wait, so a connection made at once is returned without polling. After a
        // wait, finish decides whether writable meant success or failure.
        if (auto made = pending.finish()) {
            return std::move(*made);
        }
        if (!wait_ready(pending.descriptor(), readiness_t::writable, deadline)) {
            // Leaving by this exception destroys `pending`, which closes the socket and gives up
            // the attempt.
            throw_errno("vexo: cannot connect to " + to_string(to), ETIMEDOUT);
        }
    }
}

pending_connection_t socket_layer_t::start_connect(endpoint_t const& to) {
    std::string const what = "vexo: cannot connect to " + to_string(to);
    socket_handle_t socket = socket_handle_t::adopt(
        ::socket(family_of(to), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) {
        throw_errno(what, errno);
    }
    sockaddr_storage address{};
    socklen_t const length = detail::to_sockaddr(to, address);
    bool connected = true;
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&address), length) != 0) {
        // Interrupted, it goes on in the background as well.
        if (errno != EINPROGRESS && errno != EINTR) {
            throw_errno(what, errno);
        }
        // The outcome is not known yet, so finish has to poll and ask for it.
        connected = false;
    }
    return {std::move(socket), to, connected};
}

// pending_connection_t

pending_connection_t::pending_connection_t() noexcept = default;

pending_connection_t::pending_connection_t(socket_handle_t socket, endpoint_t const& peer,
                                           bool connected) noexcept
    : socket_(std::move(socket)), peer_(peer), connected_(connected) {}

pending_connection_t::pending_connection_t(pending_connection_t&& other) noexcept = default;

pending_connection_t& pending_connection_t::operator=(pending_connection_t&& other) noexcept =
    default;

pending_connection_t::~pending_connection_t() = default;

int pending_connection_t::descriptor() const noexcept {
    return socket_.get();
}

endpoint_t const& pending_connection_t::peer() const noexcept {
    return peer_;
}

// Has three outcomes: an empty optional while the attempt is under way, the connection, or an
// exception. After either of the last two the socket is gone from here, and another call raises
// ENOTCONN.
std::optional<connection_t> pending_connection_t::finish() {
    // Worded only on failure: an event loop may call this often.
    auto const fail = [this](int error) {
        // `error` was copied on the call, so closing the socket cannot overwrite the code to be
        // reported.
        socket_.close();
        throw_errno("vexo: cannot connect to " + to_string(peer_), error);
    };
    if (!socket_.is_open()) {
        fail(ENOTCONN);
    }
    if (!connected_) {
        pollfd waiting{socket_.get(), POLLOUT, 0};
        // A timeout of 0 only asks and never waits; the waiting is left to connect or to the
        // caller's event loop.
        int const ready = ::poll(&waiting, 1, 0);
        if (ready < 0 && errno != EINTR) {
            fail(errno);
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // A failed attempt makes the socket writable too, so only SO_ERROR tells the outcome: 0
        // when connected, otherwise a code such as ECONNREFUSED.
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            fail(error);
        }
    }
    // Made: a connection like any other, which blocks unless told not to.
    if (!make_blocking(socket_.get())) {
        fail(errno);
    }
    // Moved before the option is set, so that if set_option throws, `made` closes the socket.
    connection_t made(std::move(socket_));
    set_option(made.socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    return made;
}

}  // namespace vexo
