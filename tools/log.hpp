#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace encwire_tool {

// Lines for standard error, written by a thread of their own: a caller only
// queues, so logging never blocks serving. When `capacity` lines wait
// already, a new one is dropped and counted, and the count is logged once
// there is room again.
class log_t {
  public:
    // Lines go to `out`; none is written when it is null.
    explicit log_t(std::FILE* out = stderr, std::size_t capacity = 4096);
    log_t(log_t const&) = delete;
    log_t& operator=(log_t const&) = delete;
    // Writes what is queued, then stops.
    ~log_t();

    void line(std::string text);

  private:
    void write_lines();

    std::FILE* const out_;
    std::size_t const capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace encwire_tool
