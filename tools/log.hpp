#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace encwire_tool {

// Lines for a descriptor (standard error), written by a thread of their own:
// a caller only queues, so logging never blocks serving, and the output
// going away (a closed pipe, a full disk) ends the log, not the caller.
//
// At most `capacity` bytes wait; a line past that is dropped and counted,
// and the count is logged once there is room again.
class log_t {
  public:
    // Lines go to `descriptor`; none is written when it is negative.
    explicit log_t(int descriptor = 2, std::size_t capacity = std::size_t{1} << 20);
    log_t(log_t const&) = delete;
    log_t& operator=(log_t const&) = delete;
    // finish() with a short grace, if it was not called.
    ~log_t();

    void line(std::string text);

    // Writes what is queued until `deadline`, then stops, whatever the
    // output does: a stalled reader never holds the caller past it. Lines
    // logged afterwards are dropped.
    void finish(std::chrono::steady_clock::time_point deadline);

  private:
    struct state_t;
    // Shared with the writer, which may outlive the log when the output
    // stalls past the deadline.
    std::shared_ptr<state_t> state_;
    // Last: the thread starts in the constructor and uses everything above.
    std::thread writer_;
};

}  // namespace encwire_tool
