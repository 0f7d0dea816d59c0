#pragma once

// encwire::server_t in process beside a test or a benchmark: on a free
// loopback port, run on a thread of its own for as long as the scope that
// holds it, and the lines it logs.

#include <encwire/server.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/socket_layer.hpp>

namespace encwire_test {

// Lines a server logged, from its threads.
class log_lines_t {
  public:
    encwire::log_sink_t sink();
    // How many lines logged so far hold `part`.
    std::size_t count(std::string const& part) const;
    // Whether a line with `part` comes within a while: closes are logged
    // from the server's threads.
    bool has(std::string const& part) const;
    // Every line so far, one a line.
    std::string all() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class running_server_t {
  public:
    // Logs to `log`; on `port` (0: one the system picks), with signals
    // handled only when asked.
    running_server_t(encwire::server_options_t options, encwire::handler_t handler,
                     log_lines_t& log, bool handle_signals = false, std::uint16_t port = 0);
    // Logs where options.log says; on a port the system picks, no signals.
    running_server_t(encwire::server_options_t options, encwire::handler_t handler);
    running_server_t(running_server_t const&) = delete;
    running_server_t& operator=(running_server_t const&) = delete;
    ~running_server_t() { wait(); }

    // Stops it, if it still runs, and waits until it has drained.
    void wait();

    // Its IPv4 endpoint, else its first.
    vexo::endpoint_t endpoint() const;
    // "127.0.0.1:PORT" of its IPv4 endpoint; throws when it has none.
    std::string address() const;
    // A connection to endpoint() that gives up receiving after 10 s.
    vexo::connection_t connect() const;

    encwire::server_t& server() { return server_; }

  private:
    encwire::server_t server_;
    std::thread thread_;
};

}  // namespace encwire_test
