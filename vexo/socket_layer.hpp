#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/export.hpp>
#include <vexo/socket_handle.hpp>

namespace vexo {

class listener_t;
class socket_layer_t;

// A frame is a 32-bit little-endian length followed by that many bytes.
inline constexpr std::size_t frame_header_size = 4;

// Starts a frame in `frame`: room for the length, which
// connection_t::send_frame_in_place fills in. Append the payload after it,
// with vexo::encode_into or push_back.
inline void begin_frame(std::vector<std::uint8_t>& frame) {
    frame.assign(frame_header_size, 0);
}

// A connected TCP stream, with Nagle's algorithm off: a frame leaves at once.
// Owns its socket; movable, not copyable. Failures of the operating system
// raise network_error_t.
class VEXO_EXPORT connection_t {
  public:
    connection_t() noexcept;
    connection_t(connection_t&& other) noexcept;
    connection_t& operator=(connection_t&& other) noexcept;
    connection_t(connection_t const&) = delete;
    connection_t& operator=(connection_t const&) = delete;
    ~connection_t();

    bool is_open() const noexcept;
    endpoint_t peer() const;
    // A receive that waits longer raises network_error_t (std::errc::timed_out);
    // zero waits forever; a negative timeout raises std::invalid_argument.
    void set_receive_timeout(std::chrono::milliseconds timeout);

    void send_all(std::uint8_t const* data, std::size_t size);
    // Fills `data` entirely. False when the peer closed the stream before the
    // first byte; a close after it raises network_error_t.
    bool receive_exact(std::uint8_t* data, std::size_t size);

    // Sends the length and `payload` in one system call.
    void send_frame(std::vector<std::uint8_t> const& payload);
    // Sends a frame built in place: `frame` starts with frame_header_size
    // bytes of room, as begin_frame leaves them, then the payload. Writes the
    // length there and sends the whole in one call.
    void send_frame_in_place(std::vector<std::uint8_t>& frame);

    // The next frame, or nothing when the peer closed the stream between
    // frames. A length above `max_size` raises parse_error_t before anything
    // is allocated or read past the length.
    //
    // A read that stops inside a frame (that refusal, a timeout or a failure
    // after its first byte) leaves the stream out of step: every later call
    // raises network_error_t (network_errc::out_of_step), and the caller
    // should close the connection. A timeout before the first byte of a
    // frame leaves it in step.
    std::optional<std::vector<std::uint8_t>> receive_frame(std::size_t max_size);

    // No more sends; the peer reads end of stream.
    void shutdown_send();
    void close() noexcept;

  private:
    friend class listener_t;
    friend class socket_layer_t;
    explicit connection_t(socket_handle_t socket) noexcept;

    socket_handle_t socket_;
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
    connection_t accept();
    void close() noexcept;

  private:
    friend class socket_layer_t;
    explicit listener_t(socket_handle_t socket) noexcept;

    socket_handle_t socket_;
};

// What sockets are made through.
class VEXO_EXPORT socket_layer_t {
  public:
    listener_t listen(endpoint_t const& where, int backlog = 16);
    connection_t connect(endpoint_t const& to);
};

}  // namespace vexo
