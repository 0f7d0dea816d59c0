#pragma once

// `encwire serve` as a process of its own beside a test or a benchmark,
// on loopback, for as long as the scope that holds it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace encwire_test {

// The encwire tool of the build tree this executable was built in
// (BUILD/tools/encwire for BUILD/SUBDIR/executable), or "" when it is not
// there. Never an installed copy.
std::string tool_in_build_tree();

class service_process_t {
  public:
    // Runs `TOOL serve --port PORT ARGS...` (PORT 0: one the system picks)
    // and waits, up to 10 s, until it says where it listens on 127.0.0.1.
    // port() is 0 when it never does; err() then says why.
    explicit service_process_t(std::string const& tool, std::vector<std::string> const& args = {},
                               std::uint16_t port = 0,
                               error_output_t errors = error_output_t::collected);
    service_process_t(service_process_t const&) = delete;
    service_process_t& operator=(service_process_t const&) = delete;
    // Stops it as a supervisor would, SIGTERM, if it still runs; killed
    // if it has not exited within 3 s.
    ~service_process_t();

    std::uint16_t port() const noexcept { return port_; }
    // "127.0.0.1:PORT", as clients and the tool's --to take it.
    std::string address() const;

    pid_t pid() const noexcept { return process_.pid(); }
    void signal(int number) const { process_.signal(number); }
    // Waits for the exit; -1 when it has not exited within `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return process_.wait(limit);
    }
    // Standard error so far (complete once wait() has returned).
    std::string err() { return process_.err(); }
    // The process itself, for its later lines of output.
    child_process_t& process() noexcept { return process_; }

  private:
    child_process_t process_;
    std::uint16_t port_ = 0;
};

}  // namespace encwire_test
