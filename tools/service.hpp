#pragma once

// `encwire serve`: the service protocol (<encwire/protocol.hpp>) on asio.
//
// One io_context per worker thread (one per core by default); each
// connection lives on one of them for its whole life, so its handlers run
// one at a time, in order, without locks. A control context on the calling
// thread accepts connections (handing each to the next worker), watches the
// signals and runs the shutdown.
//
// No peer can hurt the others:
//   - a connection handles at most frame_budget frames, then yields;
//   - it reads no further while more than reply_cap bytes of its replies
//     are unsent, so a peer that never reads costs bounded memory;
//   - a frame must arrive whole within the idle timeout from its first
//     byte, and a connection that neither sends nor takes anything for the
//     idle timeout is closed;
//   - a failure handling one connection closes that connection only;
//   - its rejections are logged at a bounded rate.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <encwire/encwire.hpp>
#include <vexo/endpoint.hpp>

namespace encwire_tool {

class log_t;

struct service_options_t {
    unsigned int port = encwire::default_port;
    std::size_t max_connections = 1024;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    std::size_t threads = 1;
};

// Frames a connection handles before the others get their turn.
inline constexpr std::size_t frame_budget = 64;
// Unsent reply bytes past which a connection is not read.
inline constexpr std::size_t reply_cap = std::size_t{64} * 1024;
// How long the shutdown waits for replies in flight.
inline constexpr std::chrono::milliseconds drain_time{900};

class service_t {
  public:
    // Binds every default endpoint at the port that can be bound; a failed
    // one is logged. vexo::network_error_t when none can be.
    service_t(service_options_t const& options, log_t& log);
    service_t(service_t const&) = delete;
    service_t& operator=(service_t const&) = delete;
    ~service_t();

    // Where it listens, port 0 resolved.
    std::vector<vexo::endpoint_t> const& endpoints() const noexcept;

    // Serves until stop() or, when `watch_signals`, SIGINT or SIGTERM. Then
    // it stops accepting and drains every connection at once: the replies to
    // the requests read are sent, the sending side shut, unread input
    // discarded, and the connection closed, all within drain_time. A second
    // stop() or signal meanwhile closes everything at once. Returns when
    // every connection is closed and every worker has stopped.
    void run(bool watch_signals);

    // From any thread.
    void stop() noexcept;

  private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

}  // namespace encwire_tool
