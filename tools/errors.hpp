#pragma once

#include <stdexcept>

namespace encwire_tool {

// The exit codes, the same for every subcommand.
enum exit_code_t : int {
    exit_ok = 0,
    exit_bad_input = 1,  // one line on stderr, nothing on stdout
    exit_usage = 2,      // CLI11's message
    exit_failure = 3,    // a peer or the system failed
    exit_draining = 4,   // encwire health: the service answers, and is stopping
    exit_busy = 5,       // encwire send: the service was full; the request may be sent again
};

// Input of the user's that cannot be used: a file that cannot be read, bad
// hex text. Exits with exit_bad_input, as vexo::parse_error_t does.
class input_error_t : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace encwire_tool
