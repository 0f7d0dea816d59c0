#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <encwire/server.hpp>

namespace encwire_tool {

enum class log_format_t { text, json };

// How each line is written: "2024-05-01T12:00:00.123Z info: text", or one
// JSON object {"time", "level", "message"} and the line's fields that it
// has ("event", "peer", "reason", "profile", "outcome", "latency" in
// seconds, "tls_subject"); into the journal, a text line starts with its
// priority ("<6>" for info), as sd-daemon(3) reads it.
struct log_style_t {
    log_format_t format = log_format_t::text;
    bool journal = false;
};

// Whether standard error is the journal's stream: JOURNAL_STREAM names its
// device and inode.
bool stderr_is_journal() noexcept;

// One line as `style` writes it, at `time` (from the system clock). A text
// line is the same whatever its fields.
std::string format_line(log_style_t const& style, encwire::log_level_t level, std::string_view text,
                        std::chrono::system_clock::time_point time,
                        encwire::log_fields_t const& fields = {});

// Lines for a descriptor (standard error), written by a thread of their own:
// a caller only queues, so logging never blocks serving, and the output
// going away (a closed pipe, a full disk) ends the log, not the caller.
//
// At most `capacity` bytes wait; a line past that is dropped and counted,
// and the count is logged once there is room again.
class log_t {
  public:
    // Lines go to `descriptor`; none is written when it is negative.
    explicit log_t(int descriptor = 2, std::size_t capacity = std::size_t{1} << 20,
                   log_style_t style = {});
    log_t(log_t const&) = delete;
    log_t& operator=(log_t const&) = delete;
    // finish() with a short grace, if it was not called.
    ~log_t();

    // A line as it is.
    void line(std::string text);
    // A line with its time and level (and its fields), in the log's style.
    void line(encwire::log_level_t level, std::string_view text,
              encwire::log_fields_t const& fields = {});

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
