#pragma once

// Counting and failing allocations of the calling thread. Linking
// alloc_control.cpp into a test binary replaces the global operator new and
// delete with versions that count, and that throw std::bad_alloc when told to.

#include <cstddef>

namespace encwire_test {

// Counts the calling thread's allocations and frees while it lives.
class alloc_counter_t {
  public:
    alloc_counter_t() noexcept;
    std::size_t allocations() const noexcept;
    std::size_t frees() const noexcept;
    // The largest single allocation since the thread's newest counter was made.
    std::size_t largest() const noexcept;

  private:
    std::size_t allocations_at_start_;
    std::size_t frees_at_start_;
};

// While it lives, the calling thread's `nth` allocation from now (1 is the
// next) throws std::bad_alloc; so does every later one when `sticky`.
class alloc_failure_t {
  public:
    explicit alloc_failure_t(std::size_t nth, bool sticky = false) noexcept;
    alloc_failure_t(alloc_failure_t const&) = delete;
    alloc_failure_t& operator=(alloc_failure_t const&) = delete;
    ~alloc_failure_t();
    // Whether an allocation was made to fail.
    bool triggered() const noexcept;
};

}  // namespace encwire_test
