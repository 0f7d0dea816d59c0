/*
 * Runs an encwire server on a background thread for a test and gathers what it logs. Options pass
 * by value through small helpers that set the log sink, port and signal handling before the server
 * is built, and only then does the thread enter run(). The server's threads append lines under a
 * mutex that the test's queries also take. The log must outlive the server, because the sink
 * points back into it.
 */
#include "support/running_server.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace encwire_test {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// On `port` (0: one the system picks), the signals left to the process
// unless asked for.
encwire::server_options_t placed(encwire::server_options_t options, bool handle_signals,
                                 std::uint16_t port) {
    options.port = port;
    options.handle_signals = handle_signals;
    return options;
}

encwire::server_options_t logging_to(encwire::server_options_t options, log_lines_t& log) {
    options.log = log.sink();
    return options;
}

}  // namespace

encwire::log_sink_t log_lines_t::sink() {
    return [this](encwire::log_level_t, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    };
}

// Counts lines, not occurrences: a line holding `part` twice adds one, and an empty `part` matches
// every line.
std::size_t log_lines_t::count(std::string const& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(),
        [&](std::string const& line) { return line.find(part) != std::string::npos; }));
}

bool log_lines_t::has(std::string const& part) const {
    auto const until = clock_type::now() + 5s;
    // Looks once before any sleep, then every 5 ms for up to 5 s. count() releases the lock
    // between looks, so the server's threads can append meanwhile.
    do {
        if (count(part) > 0) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    } while (clock_type::now() < until);
    return false;
}

std::string log_lines_t::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (auto const& line : lines_) {
        text += line + '\n';
    }
    return text;
}

// server_ is declared before thread_, so it is fully built when the thread calls run() on it.
running_server_t::running_server_t(encwire::server_options_t options, encwire::handler_t handler,
                                   log_lines_t& log, bool handle_signals, std::uint16_t port)
    : server_(placed(logging_to(std::move(options), log), handle_signals, port),
              std::move(handler)),
      thread_([this] { server_.run(); }) {}

running_server_t::running_server_t(encwire::server_options_t options, encwire::handler_t handler)
    : server_(placed(std::move(options), false, 0), std::move(handler)),
      thread_([this] { server_.run(); }) {}

void running_server_t::wait() {
    // After a join the thread is no longer joinable, so a second call, such as the destructor's
    // after an explicit wait(), does nothing.
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

vexo::endpoint_t running_server_t::endpoint() const {
    for (auto const& endpoint : server_.endpoints()) {
        if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
            return endpoint;
        }
    }
    return server_.endpoints().front();
}

std::string running_server_t::address() const {
    for (auto const& endpoint : server_.endpoints()) {
        if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
            // Only the port comes from the endpoint; the host is loopback whatever address it is
            // bound to.
            return "127.0.0.1:" + std::to_string(endpoint.port());
        }
    }
    throw std::runtime_error("no IPv4 endpoint");
}

vexo::connection_t running_server_t::connect() const {
    vexo::socket_layer_t sockets;
    vexo::connection_t connection = sockets.connect(endpoint());
    // A server that never answers then fails the test instead of hanging it.
    connection.set_receive_timeout(10s);
    return connection;
}

}  // namespace encwire_test
