#pragma once

// A peer of a service on a plain TCP socket, for what vexo's connections
// would not do: half a frame, a reset, a byte at a time, never reading.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <vexo/bytes.hpp>

#include "support/process.hpp"

namespace encwire_test {

class raw_peer_t {
  public:
    // Connects to 127.0.0.1:`port` from 127.0.0.1, or from 127.0.0.`source`
    // (another peer address); `receive_buffer` sets SO_RCVBUF when above 0.
    // A failure leaves it unconnected: connected() says so.
    explicit raw_peer_t(std::uint16_t port, int receive_buffer = 0, std::uint8_t source = 1);

    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }
    std::uint16_t local_port() const;

    // Sends all of `bytes`, blocking; std::runtime_error when the socket
    // takes no more.
    void send(vexo::bytes_t const& bytes);
    // Sends what the socket takes without blocking; how much it took.
    std::size_t send_some(vexo::bytes_t const& bytes);

    enum class end_t { bytes, closed, reset, timed_out };

    // Up to `most` bytes within `limit`, appended to `into`.
    end_t read(vexo::bytes_t& into, std::size_t most, std::chrono::milliseconds limit);
    // Everything until the stream ends (or `limit`), and how it ended.
    end_t read_to_end(vexo::bytes_t& into, std::chrono::milliseconds limit);

  private:
    descriptor_t fd_;
    bool connected_ = false;
};

}  // namespace encwire_test
