#pragma once

// The service of the demo's protocol (protocol.hpp), as `encwire serve` runs
// it: one event loop over non-blocking sockets (epoll), a thread for it and
// one for the log.
//
// Why a loop and not a thread per connection: every connection must be
// closable at any moment (idle timeout, shutdown within a second), which a
// thread blocked in a receive cannot be, and its memory stays what the
// connection holds: a partial frame (at most the frame limit) and the
// replies not yet sent, nothing when idle.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vexo/endpoint.hpp>

namespace encwire_tool {

class log_t;

struct service_options_t {
    unsigned int port = 11265;
    std::size_t max_connections = 1024;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

class service_t {
  public:
    // Binds every default endpoint at the port that can be bound; a failed
    // one is logged. network_error_t when none can be.
    service_t(service_options_t const& options, log_t& log);
    service_t(service_t const&) = delete;
    service_t& operator=(service_t const&) = delete;
    ~service_t();

    // Where it listens, port 0 resolved.
    std::vector<vexo::endpoint_t> const& endpoints() const noexcept;

    // Serves until stop() or, when `watch_signals`, SIGINT or SIGTERM (which
    // the caller has blocked in every thread). Then it stops accepting,
    // sends the replies in flight, and closes everything.
    void run(bool watch_signals);

    // From any thread.
    void stop() noexcept;

  private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

}  // namespace encwire_tool
