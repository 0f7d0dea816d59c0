#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/export.hpp>
#include <vexo/frame.hpp>
#include <vexo/socket_handle.hpp>

namespace vexo {

class listener_t;
class pending_connection_t;
class socket_layer_t;

// The point `timeout` from now on the steady clock, for set_deadline. Zero,
// or a timeout longer than the clock can count from now
// (std::chrono::milliseconds::max() is a natural "forever"), gives no
// deadline rather than one that has wrapped into the past.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        return std::nullopt;
    }
    auto const now = std::chrono::steady_clock::now();
    // Compared in milliseconds: the clock's own unit would overflow first.
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (timeout >= room) {
        return std::nullopt;
    }
    return now + timeout;
}

// What a non-blocking call waits for before it can go on.
enum class readiness_t : std::uint8_t { readable, writable };

// Waits until `descriptor` is ready for `what`, or until `deadline`
// (std::nullopt: no bound): false when the deadline came first. An error or
// a hang-up counts as ready, for the call that follows to report; a signal
// does not end the wait. network_error_t when poll(2) fails.
VEXO_EXPORT bool wait_ready(int descriptor, readiness_t what,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

// A connected TCP stream, with Nagle's algorithm off: a frame leaves at once.
// Owns its socket; movable, not copyable. Failures of the operating system
// raise network_error_t; a send or receive on a connection that is not open
// (default-made, moved from or closed) raises it at once, with
// std::errc::not_connected.
class VEXO_EXPORT connection_t {
  public:
    connection_t() noexcept;
    connection_t(connection_t&& other) noexcept;
    connection_t& operator=(connection_t&& other) noexcept;
    connection_t(connection_t const&) = delete;
    connection_t& operator=(connection_t const&) = delete;
    ~connection_t();

    bool is_open() const noexcept;
    // The socket's descriptor, still owned by the connection, for a caller
    // that waits on it (poll, an event loop); -1 when not open.
    int descriptor() const noexcept;
    // Whether the connection is open, in step, and has nothing waiting to be
    // read: the peer has not closed or reset it, nor sent anything unasked.
    // One system call that never waits: the check before a request goes on
    // a connection that sat idle, which the peer may have closed meanwhile.
    bool is_quiet() const noexcept;
    endpoint_t peer() const;
    // How long a receive may take: a frame (or receive_exact's bytes) must
    // arrive whole within it, counted from its first byte, which must come
    // within it too. Past it, network_error_t (std::errc::timed_out). Zero
    // waits forever; a negative timeout raises std::invalid_argument.
    void set_receive_timeout(std::chrono::milliseconds timeout);
    // How long one send may take, from its start, so that a peer that stops
    // reading cannot hold the sender forever. Zero waits forever.
    void set_send_timeout(std::chrono::milliseconds timeout);
    // A point past which every send and receive raises network_error_t
    // (std::errc::timed_out), whatever the timeouts above allow: a deadline
    // for a whole exchange. std::nullopt takes it away.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    void send_all(std::uint8_t const* data, std::size_t size);
    // Fills `data` entirely. False when the peer closed the stream before the
    // first byte; a close after it raises network_error_t.
    bool receive_exact(std::uint8_t* data, std::size_t size);

    // Sends the length and `payload` in one system call where the socket
    // takes it all.
    void send_frame(std::vector<std::uint8_t> const& payload);
    // Sends a frame built in place: `frame` starts with frame_header_size
    // bytes of room, as begin_frame leaves them, then the payload. Writes the
    // length there (finish_frame) and sends the whole.
    void send_frame_in_place(std::vector<std::uint8_t>& frame);

    // The next frame, or nothing when the peer closed the stream between
    // frames. A length above `max_size` raises parse_error_t before anything
    // is allocated or read past the length. Reads no byte past the frame.
    //
    // A receive or send that stops inside a frame (that refusal, a timeout
    // or a failure after its first byte) leaves the stream out of step:
    // every later frame call raises network_error_t
    // (network_errc::out_of_step), and the caller should close the
    // connection. A receive or send that fails before the first byte of its
    // frame left or arrived leaves it in step.
    std::optional<std::vector<std::uint8_t>> receive_frame(std::size_t max_size);

    // Reads and writes that never block, whatever the timeouts and the
    // socket's mode, for a caller that waits on descriptor() itself: the
    // bytes moved (at least one, for a `size` above 0), or nothing when the
    // socket would block. read_some gives 0 when the peer closed the stream.
    // A failure (a reset) raises network_error_t; a write to a peer that
    // has gone raises no SIGPIPE. They do not follow frames: mixed with the
    // frame calls, they go only between frames.
    std::optional<std::size_t> read_some(std::uint8_t* data, std::size_t size);
    std::optional<std::size_t> write_some(std::uint8_t const* data, std::size_t size);

    // No more sends; the peer reads end of stream.
    void shutdown_send();
    void close() noexcept;

  private:
    friend class listener_t;
    friend class pending_connection_t;
    friend class socket_layer_t;
    explicit connection_t(socket_handle_t socket) noexcept;

    socket_handle_t socket_;
    std::chrono::milliseconds receive_timeout_{0};
    std::chrono::milliseconds send_timeout_{0};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool in_step_ = true;
};

// A listening TCP socket.
class VEXO_EXPORT listener_t {
  public:
    listener_t() noexcept;
    listener_t(listener_t&& other) noexcept;
    listener_t& operator=(listener_t&& other) noexcept;
    listener_t(listener_t const&) = delete;
    listener_t& operator=(listener_t const&) = delete;
    ~listener_t();

    bool is_open() const noexcept;
    // Where it listens; with port 0 asked for, the port the system chose.
    endpoint_t local_endpoint() const;
    // An accept that waits longer raises network_error_t (std::errc::timed_out);
    // zero waits forever; a negative timeout raises std::invalid_argument.
    void set_accept_timeout(std::chrono::milliseconds timeout);
    // The next connection. Failures of a connection that arrived and went
    // (the errors accept(2) says to retry) are passed over.
    connection_t accept();
    void close() noexcept;

  private:
    friend class socket_layer_t;
    explicit listener_t(socket_handle_t socket) noexcept;

    socket_handle_t socket_;
    std::chrono::milliseconds accept_timeout_{0};
};

// A TCP connect on its way, started by socket_layer_t::start_connect
// without waiting: the caller waits for descriptor() to be writable and
// calls finish. Owns its socket; movable, not copyable.
class VEXO_EXPORT pending_connection_t {
  public:
    pending_connection_t() noexcept;
    pending_connection_t(pending_connection_t&& other) noexcept;
    pending_connection_t& operator=(pending_connection_t&& other) noexcept;
    pending_connection_t(pending_connection_t const&) = delete;
    pending_connection_t& operator=(pending_connection_t const&) = delete;
    ~pending_connection_t();

    // -1 once finished, failed or never started.
    int descriptor() const noexcept;
    endpoint_t const& peer() const noexcept;
    // The connection once it is made, as socket_layer_t::connect makes one
    // (Nagle off, a blocking socket); nothing while it is on its way. Never
    // waits. A connect that failed raises network_error_t ("vexo: cannot
    // connect to <peer>: <reason>"), and one finished or failed before,
    // std::errc::not_connected: either way the socket has left it.
    std::optional<connection_t> finish();

  private:
    friend class socket_layer_t;
    pending_connection_t(socket_handle_t socket, endpoint_t const& peer, bool connected) noexcept;

    socket_handle_t socket_;
    endpoint_t peer_;
    bool connected_ = false;  // connect(2) finished at once
};

// What sockets are made through.
class VEXO_EXPORT socket_layer_t {
  public:
    listener_t listen(endpoint_t const& where, int backlog = 16);
    connection_t connect(endpoint_t const& to);
    // The same, given up with network_error_t (std::errc::timed_out) when the
    // connection is not made within `timeout` (zero waits forever).
    connection_t connect(endpoint_t const& to, std::chrono::milliseconds timeout);
    // Starts a connection to `to` and returns at once, for a caller that
    // waits for it on its own (see pending_connection_t). network_error_t
    // when the system refuses it already.
    pending_connection_t start_connect(endpoint_t const& to);
};

}  // namespace vexo
