#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/export.hpp>

namespace vexo {

// A connected TCP stream. Owns its socket; movable, not copyable. Failures of
// the operating system raise network_error_t.
class VEXO_EXPORT connection_t {
  public:
    connection_t() noexcept;
    explicit connection_t(int socket) noexcept;
    connection_t(connection_t&& other) noexcept;
    connection_t& operator=(connection_t&& other) noexcept;
    connection_t(connection_t const&) = delete;
    connection_t& operator=(connection_t const&) = delete;
    ~connection_t();

    bool is_open() const noexcept;
    endpoint_t peer() const;
    // A receive that waits longer raises network_error_t; zero waits forever.
    void set_receive_timeout(std::chrono::milliseconds timeout);

    void send_all(std::uint8_t const* data, std::size_t size);
    // Fills `data` entirely. False when the peer closed the stream before the
    // first byte; a close after it raises network_error_t.
    bool receive_exact(std::uint8_t* data, std::size_t size);

    // A frame is a 32-bit little-endian length followed by that many bytes.
    void send_frame(std::vector<std::uint8_t> const& payload);
    // The next frame, or nothing when the peer closed the stream between
    // frames. A length above `max_size` raises parse_error_t before anything
    // is allocated; the caller should then close the connection.
    std::optional<std::vector<std::uint8_t>> receive_frame(std::size_t max_size);

    // No more sends; the peer reads end of stream.
    void shutdown_send();
    void close() noexcept;

  private:
    int socket_ = -1;
};

// A listening TCP socket.
class VEXO_EXPORT listener_t {
  public:
    listener_t() noexcept;
    explicit listener_t(int socket) noexcept;
    listener_t(listener_t&& other) noexcept;
    listener_t& operator=(listener_t&& other) noexcept;
    listener_t(listener_t const&) = delete;
    listener_t& operator=(listener_t const&) = delete;
    ~listener_t();

    bool is_open() const noexcept;
    // Where it listens; with port 0 asked for, the port the system chose.
    endpoint_t local_endpoint() const;
    // An accept that waits longer raises network_error_t; zero waits forever.
    void set_accept_timeout(std::chrono::milliseconds timeout);
    connection_t accept();
    void close() noexcept;

  private:
    int socket_ = -1;
};

// What sockets are made through.
class VEXO_EXPORT socket_layer_t {
  public:
    listener_t listen(endpoint_t const& where, int backlog = 16);
    connection_t connect(endpoint_t const& to);
};

}  // namespace vexo
