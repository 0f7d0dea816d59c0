/*
 * Formats log lines as plain text or JSON and hands them to a thread of the log's own, so that
 * callers do not wait for a slow output. log_t::line queues a line under the mutex or, when the
 * queue is full, counts it as dropped; write_lines takes the lines in batches, and write_all puts
 * them out with the mutex released. finish stops new lines, sets a deadline for the rest and waits
 * for the writer. log_t and the thread share ownership of the state_t, so a writer left behind at
 * the deadline still has valid memory.
 */
#include "log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace encwire_tool {

namespace {

using clock_type = std::chrono::steady_clock;

char const* name_of(encwire::log_level_t level) noexcept {
    switch (level) {
        case encwire::log_level_t::debug:
            return "debug";
        case encwire::log_level_t::info:
            return "info";
        case encwire::log_level_t::warning:
            return "warning";
        // Also takes any value without a case above, so an unknown level shows as an error.
        default:
            return "error";
    }
}

// sd-daemon.h's SD_DEBUG, SD_INFO, SD_WARNING, SD_ERR.
char const* priority_of(encwire::log_level_t level) noexcept {
    switch (level) {
        case encwire::log_level_t::debug:
            return "<7>";
        case encwire::log_level_t::info:
            return "<6>";
        case encwire::log_level_t::warning:
            return "<4>";
        default:
            return "<3>";
    }
}

// RFC 3339 in UTC with milliseconds: 2024-05-01T12:00:00.123Z.
std::string timestamp(std::chrono::system_clock::time_point time) {
    auto const since = time.time_since_epoch();
    // floor, not a cast, keeps the milliseconds in 0 to 999 before 1970 too: -0.5 s gives second
    // -1 and 500 ms, where a cast would give 0 and -500.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    auto const whole = static_cast<std::time_t>(seconds.count());
    // A local struct for gmtime_r: lines are formatted outside the mutex, so threads could
    // overwrite the shared one of gmtime.
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[96];  // room for any int the format could be given
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

}  // namespace

// The variable alone proves nothing, as a process inherits it even when its standard error is
// redirected. Only a match of device and inode with the open descriptor counts.
bool stderr_is_journal() noexcept {
    char const* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat status {};
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

std::string format_line(log_style_t const& style, encwire::log_level_t level, std::string_view text,
                        std::chrono::system_clock::time_point time,
                        encwire::log_fields_t const& fields) {
    if (style.format == log_format_t::json) {
        nlohmann::ordered_json line;
        line["time"] = timestamp(time);
        line["level"] = name_of(level);
        // A peer's bytes may be no UTF-8: replaced, never a failed line.
        line["message"] = std::string(text);
        auto const add = [&line](char const* key, std::string_view value) {
            if (!value.empty()) {
                line[key] = std::string(value);
            }
        };
        add("event", fields.event);
        add("peer", fields.peer);
        add("reason", fields.reason);
        // Tests for presence, not value, so a profile numbered 0 is still written.
        if (fields.profile) {
            line["profile"] = static_cast<int>(*fields.profile);
        }
        add("outcome", fields.outcome);
        // In seconds, as a fraction: 250 ms becomes 0.25.
        if (fields.latency) {
            line["latency"] = std::chrono::duration<double>(*fields.latency).count();
        }
        add("tls_subject", fields.tls_subject);
        // The indent of -1 keeps the object on one line, and dump escapes line breaks inside
        // strings, so one call gives one line.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The plain form leaves `fields` out; only JSON carries them.
    std::string line = style.journal ? priority_of(level) : "";
    line += timestamp(time);
    line += ' ';
    line += name_of(level);
    line += ": ";
    line += text;
    return line;
}

// The three const members are read without a lock; the flags, the queue, its counts and the
// deadline are touched only with `mutex` held.
struct log_t::state_t {
    int const descriptor;
    std::size_t const capacity;
    log_style_t const style;
    std::mutex mutex;
    std::condition_variable ready;     // lines queued, or finishing
    std::condition_variable finished;  // the writer stopped
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::size_t dropped = 0;
    bool finishing = false;
    bool done = false;
    bool dead = false;  // the output went away
    clock_type::time_point deadline = clock_type::time_point::max();

    state_t(int d, std::size_t c, log_style_t s) : descriptor(d), capacity(c), style(s) {}

    // The line that tells of dropped ones.
    std::string dropped_notice() const {
        // Reads `dropped`, so the caller must hold the mutex.
        return format_line(style, encwire::log_level_t::warning,
                           std::to_string(dropped) + " log lines dropped: standard error was slow",
                           std::chrono::system_clock::now());
    }

    // Writes `text` whole unless the deadline passes or the output fails.
    // Waits in poll, never in write: a write follows readiness and is at
    // most PIPE_BUF bytes, which a pipe then takes without blocking.
    bool write_all(std::string const& text) {
        std::size_t done_bytes = 0;
        while (done_bytes < text.size()) {
            clock_type::time_point limit;
            {
                // Read afresh on each turn, since finish may bring the deadline forward while this
                // loop waits.
                std::lock_guard<std::mutex> lock(mutex);
                limit = deadline;
            }
            auto const now = clock_type::now();
            if (now >= limit) {
                return false;
            }
            // At most 100 ms a wait, so a deadline set meanwhile is soon noticed. Rounded up, as
            // 0.3 ms cut to 0 would make poll return at once and the loop spin.
            int const wait_ms = static_cast<int>(std::min<long long>(
                100, std::chrono::ceil<std::chrono::milliseconds>(limit - now).count()));
            pollfd out{descriptor, POLLOUT, 0};
            int const ready_count = ::poll(&out, 1, wait_ms);
            if (ready_count == 0 || (ready_count < 0 && errno == EINTR)) {
                continue;
            }
            if (ready_count < 0 || (out.revents & (POLLERR | POLLNVAL)) != 0) {
                return false;
            }
            std::size_t const chunk = std::min<std::size_t>(text.size() - done_bytes, PIPE_BUF);
            ssize_t const written = ::write(descriptor, text.data() + done_bytes, chunk);
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                    continue;
                }
                return false;  // EPIPE, ENOSPC, EIO: the output is gone
            }
            done_bytes += static_cast<std::size_t>(written);
        }
        return true;
    }

    void write_lines() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [this] { return finishing || !lines.empty(); });
            // An empty queue here means finishing with nothing left to write. Until then,
            // finishing alone does not end the loop: queued lines still go out.
            if (lines.empty() || dead || clock_type::now() >= deadline) {
                break;
            }
            std::string batch;
            // The size is tested before a line is added, so a batch may pass 65536 by its last
            // line, and a longer line still goes out whole.
            while (!lines.empty() && batch.size() < 65536) {
                batch += lines.front();
                batch += '\n';
                queued_bytes -= lines.front().size();
                lines.pop_front();
            }
            // Released for the slow part, so that callers can go on queuing and finish can set its
            // deadline.
            lock.unlock();
            bool const written = write_all(batch);
            lock.lock();
            if (!written) {
                // Tells a failed output from a deadline that ran out. Before finishing the
                // deadline is the far maximum, so a failure then can only be the output's.
                dead = !finishing || clock_type::now() < deadline;
                if (finishing) {
                    break;
                }
                // line() refuses everything once `dead` is set, so the thread now sleeps until
                // finish wakes it.
                lines.clear();
                queued_bytes = 0;
            }
        }
        lines.clear();
        queued_bytes = 0;
        done = true;
        finished.notify_all();
    }
};

// The thread captures its own shared_ptr, so state_ must be initialised before writer_.
log_t::log_t(int descriptor, std::size_t capacity, log_style_t style)
    : state_(std::make_shared<state_t>(descriptor, capacity, style)),
      writer_([state = state_] { state->write_lines(); }) {}

log_t::~log_t() {
    // Does nothing if finish was called before; otherwise destruction waits about half a second at
    // most for the queue to drain.
    finish(clock_type::now() + std::chrono::milliseconds(500));
}

void log_t::line(std::string text) {
    state_t& s = *state_;
    if (s.descriptor < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.dead || s.finishing) {
            return;
        }
        // With a capacity of 100 and 80 bytes queued, 20 more fit and 21 are dropped. A line
        // longer than the capacity is dropped even when the queue is empty.
        if (s.queued_bytes + text.size() > s.capacity) {
            ++s.dropped;
            return;
        }
        if (s.dropped > 0) {
            // Queued ahead of the new line, so the notice stands where the gap is. It is not part
            // of the check above and may take the queue past its capacity.
            std::string notice = s.dropped_notice();
            s.queued_bytes += notice.size();
            s.lines.push_back(std::move(notice));
            s.dropped = 0;
        }
        s.queued_bytes += text.size();
        s.lines.push_back(std::move(text));
    }
    s.ready.notify_one();
}

void log_t::line(encwire::log_level_t level, std::string_view text,
                 encwire::log_fields_t const& fields) {
    // Tested here as well, to spare the formatting when there is no output.
    if (state_->descriptor < 0) {
        return;
    }
    line(format_line(state_->style, level, text, std::chrono::system_clock::now(), fields));
}

void log_t::finish(clock_type::time_point deadline) {
    // Already joined or detached, so a second call is harmless. The mutex does not guard writer_:
    // calls to finish must not overlap.
    if (!writer_.joinable()) {
        return;
    }
    state_t& s = *state_;
    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.dropped > 0 && !s.dead && !s.finishing) {
            // No later line will carry the count: it goes out now, past the
            // capacity if need be (one short line).
            s.lines.push_back(s.dropped_notice());
            s.dropped = 0;
        }
        // Set under the same lock as the notice above, so no line can be queued after it.
        s.finishing = true;
        s.deadline = std::min(s.deadline, deadline);
        s.ready.notify_one();
        // The wait gives up the mutex, which the writer needs to take lines and to set `done`.
        stopped = s.finished.wait_until(lock, deadline, [&s] { return s.done; });
    }
    if (stopped) {
        writer_.join();
    } else {
        // Still inside a write the output does not take: it ends with the
        // process, holding its own share of the state.
        writer_.detach();
    }
}

}  // namespace encwire_tool
