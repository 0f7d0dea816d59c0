#pragma once

// Counting and failing allocations of the calling thread. Linking
// alloc_control.cpp into a test binary replaces the global operator new and
// delete with versions that count, and that throw std::bad_alloc when told to.

#include <cstddef>

namespace encwire_test {

// Counts the calling thread's allocations and frees while it lives.
class alloc_counter {
  public:
    alloc_counter() noexcept;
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
class alloc_failure {
  public:
    explicit alloc_failure(std::size_t nth, bool sticky = false) noexcept;
    alloc_failure(alloc_failure const&) = delete;
    alloc_failure& operator=(alloc_failure const&) = delete;
    ~alloc_failure();
    // Whether an allocation was made to fail.
    bool triggered() const noexcept;
};

}  // namespace encwire_test
