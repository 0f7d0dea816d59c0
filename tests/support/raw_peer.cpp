/*
 * Drives one blocking IPv4 TCP socket on loopback for the tests, close to the bare system calls.
 * The constructor opens, optionally tunes and binds, then connects it; sending and reading
 * afterwards use that same descriptor. Reads append to the caller's buffer and report how they
 * ended, and reading to the end repeats the single read under one shared deadline.
 */
#include "support/raw_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace encwire_test {

raw_peer_t::raw_peer_t(std::uint16_t port, int receive_buffer, std::uint8_t source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connect(), since the receive window's scaling is settled in the TCP handshake; a
    // later change would not fully take effect.
    if (receive_buffer > 0) {
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (source != 1) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // A `source` of 2 gives 0x7F000002, which is 127.0.0.2. The port stays 0, so the system
        // picks one.
        from.sin_addr.s_addr = htonl(0x7F000000U | source);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return;  // not connected: connected() says so
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::uint16_t raw_peer_t::local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

void raw_peer_t::send(vexo::bytes_t const& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
        // default end the test process. A short count moves `done` on and the rest is sent next.
        ssize_t const sent =
            ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("send failed");
        }
        done += static_cast<std::size_t>(sent);
    }
}

std::size_t raw_peer_t::send_some(vexo::bytes_t const& bytes) {
    // A full socket buffer and a failed socket both come back as 0.
    ssize_t const sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

raw_peer_t::end_t raw_peer_t::read(vexo::bytes_t& into, std::size_t most,
                                   std::chrono::milliseconds limit) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
        return end_t::timed_out;
    }
    std::size_t const before = into.size();
    // Room for `most` bytes is made first, then cut to what came: with 10 bytes held, `most` 100
    // and 30 received, the size goes 10, 110, 40. At the end of the stream or on an error it
    // returns to 10.
    into.resize(before + most);
    ssize_t const got = ::recv(fd_.get(), into.data() + before, most, 0);
    into.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) {
        return end_t::bytes;
    }
    return got == 0 ? end_t::closed : end_t::reset;
}

raw_peer_t::end_t raw_peer_t::read_to_end(vexo::bytes_t& into, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Each read gets only the time left, so a peer trickling bytes cannot stretch `limit`. The
        // cast drops fractions: under 1 ms left counts as 0 and times out, keeping what was
        // already read.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return end_t::timed_out;
        }
        end_t const end = read(into, 65536, left);
        if (end != end_t::bytes) {
            return end;
        }
    }
}

}  // namespace encwire_test
