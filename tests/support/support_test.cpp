// The kit the tests and the benchmarks share, where its own rules matter:
// percentiles at their edges, and what counts as a service started.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <common/percentile.hpp>
#include "support/service_process.hpp"

namespace {

// NaN compares unequal even to itself, so it can stand among a case's values but not as an
// `expected` checked with EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> one_to_hundred_shuffled() {
    std::vector<double> values;
    values.reserve(100);
    for (int i = 0; i < 100; ++i) {
        // The order starts 1, 38, 75, 12, so a percentile that forgot to sort would not pass by
        // luck.
        values.push_back((i * 37) % 100 + 1);  // 37 is prime to 100: each of 1..100 once
    }
    return values;
}

TEST(support, percentile_by_nearest_rank) {
    struct case_t {
        char const* name;
        std::vector<double> values;
        unsigned p;
        double expected;
    };
    // The rank is p percent of the count, rounded up, and at least 1. For two values, p50 gives
    // rank 1, the lower, while p51 gives 1.02, rounded up to rank 2. The ties sort to 1, 5, 5, 5,
    // where p50 is rank 2, a 5. With no values the result is 0 for each p tried.
    case_t const cases[] = {
        {"none, p50", {}, 50, 0},
        {"none, p0", {}, 0, 0},
        {"none, p100", {}, 100, 0},
        {"one, p0", {7}, 0, 7},
        {"one, p100", {7}, 100, 7},
        {"two, p50: the lower", {2, 1}, 50, 1},
        {"two, p51: the upper", {2, 1}, 51, 2},
        {"three, p50: the middle", {3, 1, 2}, 50, 2},
        {"1..100, p0: the least", one_to_hundred_shuffled(), 0, 1},
        {"1..100, p1", one_to_hundred_shuffled(), 1, 1},
        {"1..100, p50", one_to_hundred_shuffled(), 50, 50},
        {"1..100, p99: not the greatest", one_to_hundred_shuffled(), 99, 99},
        {"1..100, p100: the greatest", one_to_hundred_shuffled(), 100, 100},
        {"ties", {5, 5, 5, 1}, 50, 5},
        {"a NaN ranks above every number, p50", {nan, 2, 1}, 50, 2},
        {"a NaN ranks above every number, p0", {nan, 2, 1}, 0, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the call gets a copy it is free to reorder.
        std::vector<double> values = c.values;
        EXPECT_EQ(encwire_common::percentile(values, c.p), c.expected);
    }
    // At p100 the rank is 2 of 2, where the NaN sorts; isnan has to check it, as equality would
    // fail.
    std::vector<double> with_nan = {1, nan};
    EXPECT_TRUE(std::isnan(encwire_common::percentile(with_nan, 100)));
}

TEST(support, percentile_above_100_is_refused) {
    std::vector<double> values = {1, 2};
    // 101 is the first value out of range. Both the exception's type and its whole text are
    // pinned, so rewording the message breaks this test.
    EXPECT_THAT([&] { encwire_common::percentile(values, 101); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("percentile: p is from 0 to 100, not 101")));
}

// What the starter takes from the first lines of a program that is not the
// service: /bin/echo prints its arguments, "serve --port 0 ...", as one line.
TEST(support, a_service_is_taken_as_started_only_by_its_loopback_line) {
    struct case_t {
        char const* tool;
        std::vector<std::string> args;
        std::uint16_t port;
    };
    // Only the first case has a whole IPv4 loopback address with a valid port. The others vary one
    // thing each: an IPv6 host, a port above 65535 (cut to 16 bits, 99999 would pass as 34463), a
    // letter after the digits, no digits, and a program that exits without printing.
    case_t const cases[] = {
        {"/bin/echo", {"listening on 127.0.0.1:4242"}, 4242},
        {"/bin/echo", {"listening on [::1]:4242"}, 0},
        {"/bin/echo", {"listening on 127.0.0.1:99999"}, 0},
        {"/bin/echo", {"listening on 127.0.0.1:42x"}, 0},
        {"/bin/echo", {"listening on 127.0.0.1:"}, 0},
        {"/bin/false", {}, 0},
    };
    for (auto const& c : cases) {
        // front() on an empty vector is undefined, and the /bin/false case has no arguments.
        SCOPED_TRACE(std::string(c.tool) + (c.args.empty() ? "" : " " + c.args.front()));
        // Taken before the constructor, since that is where the waiting happens.
        auto const start = std::chrono::steady_clock::now();
        encwire_test::service_process_t service(c.tool, c.args);
        EXPECT_EQ(service.port(), c.port);
        // The end of its output ends the wait, not the 10 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// A program that cannot be started throws from the constructor, unlike /bin/false above, which
// starts, never listens and leaves port() at 0.
TEST(support, a_tool_that_is_not_there_is_named) {
    EXPECT_THAT([] { encwire_test::service_process_t service("/nonexistent/encwire"); },
                testing::ThrowsMessage<std::system_error>(
                    testing::HasSubstr("cannot start /nonexistent/encwire")));
}

}  // namespace
