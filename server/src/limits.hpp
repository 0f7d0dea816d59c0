#pragma once

// The bounds the engine's parts read. The server fills them from its
// options, checked and capped there: a part reads these, never the options.

#include <chrono>
#include <cstddef>

namespace encwire::server_detail {

// Defaults as server_options_t's, for parts made alone (the tests).
struct limits_t {
    // A peer that neither sends nor takes anything this long is closed; a
    // frame must arrive whole within it from its first byte, and a
    // balancer's PROXY header from the connection's start.
    std::chrono::milliseconds idle_timeout{30000};
    // A request unanswered this long is answered "the service did not
    // answer in time".
    std::chrono::milliseconds handler_timeout{30000};
    // A TLS handshake not finished this long after it began is closed.
    std::chrono::milliseconds handshake_timeout{5000};
    // Connections served at once, in all and from one address (0: no cap).
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_peer = 0;
    // Requests read and not yet sent back, per connection and in all.
    std::size_t max_in_flight_per_connection = 32;
    std::size_t max_in_flight = 4096;
};

// A connection that closes after its replies (or its refusal) discards what
// the peer still sends, so that the peer reads them and then end of stream,
// not a reset: for at most this long (and the idle timeout) and this much.
inline constexpr std::chrono::milliseconds linger_time{1000};
inline constexpr std::size_t linger_bytes = std::size_t{256} * 1024;

}  // namespace encwire::server_detail
