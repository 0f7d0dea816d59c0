#pragma once

#include <cstddef>
#include <new>

#include <gtest/gtest.h>

#include "support/alloc_control.hpp"

namespace encwire_test {

// Runs an operation once for each allocation it makes, failing that
// allocation: prepare() builds the state with every allocation allowed,
// act(state) runs with the nth allocation failing, verify(state, threw) checks
// the state after act, which either completed or threw std::bad_alloc.
// Allocations and frees must balance once the state is gone. Returns the
// number of allocation points found.
template <class Prepare, class Act, class Verify>
std::size_t sweep_allocation_failures(Prepare prepare, Act act, Verify verify) {
    for (std::size_t nth = 1; nth < 10000; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " failing");
        bool reached_the_end = false;
        alloc_counter_t counter;
        {
            auto state = prepare();
            bool threw = false;
            {
                alloc_failure_t failure(nth);
                try {
                    act(state);
                } catch (std::bad_alloc const&) {
                    threw = true;
                }
                reached_the_end = !failure.triggered();
            }
            EXPECT_FALSE(reached_the_end && threw) << "bad_alloc without a failed allocation";
            verify(state, threw);
        }
        EXPECT_EQ(counter.allocations(), counter.frees()) << "allocations and frees differ";
        if (reached_the_end) {
            return nth - 1;
        }
    }
    ADD_FAILURE() << "no end to the allocations";
    return 0;
}

}  // namespace encwire_test
