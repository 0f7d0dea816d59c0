/*
 * Replaces the global operator new and delete so that a test can count a thread's heap traffic and
 * make a chosen allocation fail. The operators defined here go through allocate() and release(),
 * which work on thread-local counters; alloc_counter_t reads those as differences from its own
 * start, while alloc_failure_t arms and disarms the countdown. The countdown and the largest size
 * are single values per thread, so a second alloc_failure_t overrides the first, and a new counter
 * restarts largest() for older ones too.
 */
#include "alloc_control.hpp"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that a helper thread cannot disturb a count or take an
// injected failure. Plain integers: no dynamic initialisation.
thread_local std::size_t allocation_count = 0;
thread_local std::size_t free_count = 0;
thread_local std::size_t largest_size = 0;
thread_local std::size_t fail_countdown = 0;  // 0: no failure armed
thread_local bool fail_sticky = false;
thread_local bool failed = false;

void* allocate(std::size_t size) {
    if (fail_countdown != 0 && --fail_countdown == 0) {
        failed = true;
        // Left at 1, the next call counts down to 0 and fails as well; 0 disarms. With nth = 3,
        // two allocations pass and the third throws.
        fail_countdown = fail_sticky ? 1 : 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhaustion below; operator new owes a
    // non-null pointer even for size 0.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    ++allocation_count;
    if (size > largest_size) {
        largest_size = size;
    }
    return p;
}

void release(void* p) noexcept {
    if (p != nullptr) {
        ++free_count;
        std::free(p);
    }
}

}  // namespace

namespace encwire_test {

alloc_counter_t::alloc_counter_t() noexcept
    : allocations_at_start_(allocation_count), frees_at_start_(free_count) {
    largest_size = 0;
}

std::size_t alloc_counter_t::largest() const noexcept {
    return largest_size;
}

std::size_t alloc_counter_t::allocations() const noexcept {
    return allocation_count - allocations_at_start_;
}

std::size_t alloc_counter_t::frees() const noexcept {
    return free_count - frees_at_start_;
}

alloc_failure_t::alloc_failure_t(std::size_t nth, bool sticky) noexcept {
    fail_countdown = nth;
    fail_sticky = sticky;
    failed = false;
}

alloc_failure_t::~alloc_failure_t() {
    fail_countdown = 0;
    fail_sticky = false;
}

bool alloc_failure_t::triggered() const noexcept {
    return failed;
}

}  // namespace encwire_test

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    try {
        return allocate(size);
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept {
    release(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept {
    release(p);
}
