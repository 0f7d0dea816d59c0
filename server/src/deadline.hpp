#pragma once

// A connection's deadlines, one per phase (a PROXY header or a frame
// arriving, the peer idle, the replies to handlers, the linger after
// closing), and the one timer that serves them all.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace encwire::server_detail {

// The clock every deadline of the engine is counted on.
using clock_type = std::chrono::steady_clock;

// A deadline: unset, or a time.
class deadline_t {
  public:
    void set(clock_type::time_point at) noexcept {
        at_ = at;
        set_ = true;
    }
    void clear() noexcept { set_ = false; }
    bool is_set() const noexcept { return set_; }
    clock_type::time_point at() const noexcept { return at_; }
    bool passed(clock_type::time_point now) const noexcept { return set_ && now >= at_; }
    // The earlier of `other` and this one, if set.
    clock_type::time_point min(clock_type::time_point other) const noexcept {
        return set_ && at_ < other ? at_ : other;
    }

  private:
    clock_type::time_point at_{};
    bool set_ = false;
};

// The connection's timer. It waits for one time at most; armed again for a
// later time while it waits, it keeps the earlier wait (the handler then
// looks at the deadlines and arms for the next), so that moving a deadline
// on, which happens with every read, costs no system call. Each wait knows
// its number: a wait overtaken by a newer one does nothing when it ends.
class deadline_timer_t {
  public:
    explicit deadline_timer_t(asio::io_context& context) : timer_(context) {}

    // `on_time()` runs at `at` (or at once if it has passed), unless the
    // timer is cancelled or armed for an earlier time first. `keep_alive`
    // holds the owner until then.
    template <class Owner, class F>
    void arm(clock_type::time_point at, Owner keep_alive, F on_time) {
        if (waiting_ && armed_for_ <= at) {
            return;
        }
        std::uint64_t const number = ++number_;
        timer_.expires_at(at);
        armed_for_ = at;
        waiting_ = true;
        timer_.async_wait([this, number, keep_alive = std::move(keep_alive),
                           on_time = std::move(on_time)](std::error_code error) mutable {
            if (number != number_) {
                return;  // overtaken: a newer wait is pending
            }
            waiting_ = false;
            if (!error) {
                on_time();
            }
        });
    }

    void cancel() noexcept {
        ++number_;
        waiting_ = false;
        try {
            timer_.cancel();
        } catch (...) {
            // The wait ends at its time and, overtaken, does nothing.
        }
    }

  private:
    asio::steady_timer timer_;
    clock_type::time_point armed_for_{};
    std::uint64_t number_ = 0;
    bool waiting_ = false;
};

}  // namespace encwire::server_detail
