/*
 * Checks the numbers, names and parsing of profile_t. Tables shared with other tests drive the
 * loops: all_profiles and profile_names run in parallel by index, and non_profiles pairs integers
 * that are no profile with their decimal digits. Printing accepts any integer, while
 * from_underlying throws for one that is no profile. Allocation counters bound the cost of both
 * directions.
 */
#include <encwire/encwire.hpp>

#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/parse_error.hpp>

#include "support/alloc_control.hpp"
#include "support/grouping_locale.hpp"
#include "support/profiles.hpp"

namespace {

using encwire::profile_t;
using profile_mapping = vexo::enum_mapping_t<profile_t>;

// The underlying type is int, so a cast from any int is well defined even where no enumerator has
// that value.
profile_t profile_of(int value) {
    return static_cast<profile_t>(value);
}

using encwire_test::non_profiles;
using encwire_test::profile_names;

TEST(profile, enumerators_have_the_wire_values) {
    // In the order of all_profiles. The values jump from 5 to 9, so 6, 7 and 8 are not profiles.
    int const values[] = {1, 2, 3, 4, 5, 9};
    ASSERT_EQ(std::size(values), encwire::all_profiles.size());
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(profile_names[i]);
        EXPECT_EQ(static_cast<int>(encwire::all_profiles[i]), values[i]);
    }
    static_assert(std::is_same_v<std::underlying_type_t<profile_t>, int>);
}

TEST(profile_to_string, names_each_enumerator_allocating_only_for_long_names) {
    for (std::size_t i = 0; i < encwire::all_profiles.size(); ++i) {
        SCOPED_TRACE(profile_names[i]);
        // Made after the trace, so that memory the trace takes is not counted.
        encwire_test::alloc_counter_t counter;
        std::string const text = encwire::to_string(encwire::all_profiles[i]);
        EXPECT_EQ(text, profile_names[i]);
        // Assumes a string type that keeps up to 15 characters inside the object, as libstdc++
        // does; a longer name needs one heap block.
        std::size_t const expected = text.size() <= 15 ? 0 : 1;
        EXPECT_EQ(counter.allocations(), expected);
    }
}

TEST(profile_to_string, spells_out_an_unknown_value) {
    for (auto const& c : non_profiles) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(encwire::to_string(profile_of(c.value)),
                  std::string("unknown encwire::profile_t value ") + c.digits);
    }
}

TEST(profile_from_underlying, accepts_the_six_values_without_allocating) {
    for (profile_t const profile : encwire::all_profiles) {
        SCOPED_TRACE(encwire::to_string(profile));
        // The trace above may allocate for a long name, so counting starts only here.
        encwire_test::alloc_counter_t counter;
        EXPECT_EQ(profile_mapping::from_underlying(static_cast<int>(profile)), profile);
        EXPECT_EQ(counter.allocations(), 0u);
    }
}

TEST(profile_from_underlying, rejects_every_other_value_with_the_exact_message) {
    for (auto const& c : non_profiles) {
        SCOPED_TRACE(c.digits);
        std::string const message = std::string("bad encwire::profile_t value ") + c.digits;
        EXPECT_THAT([&] { profile_mapping::from_underlying(c.value); },
                    testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(message)));
    }
}

TEST(profile_from_underlying, rejection_is_caught_as_each_base) {
    EXPECT_THROW(profile_mapping::from_underlying(6), vexo::parse_error_t);
    EXPECT_THROW(profile_mapping::from_underlying(6), std::runtime_error);
    EXPECT_THROW(profile_mapping::from_underlying(6), std::exception);
}

TEST(profile_from_underlying, rejection_allocates_at_most_three_times) {
    // A locale caches its number punctuation on first use, once.
    EXPECT_THROW(profile_mapping::from_underlying(0), vexo::parse_error_t);
    // The rejection just before has already filled the locale's cache, so this counts what a later
    // one costs.
    encwire_test::alloc_counter_t counter;
    EXPECT_THROW(profile_mapping::from_underlying(INT_MIN), vexo::parse_error_t);
    EXPECT_LE(counter.allocations(), 3u);
    // The exception is gone once EXPECT_THROW ends, so a difference would be memory that the
    // rejection leaked.
    EXPECT_EQ(counter.allocations(), counter.frees());
}

TEST(profile_with_global_locale, rejection_follows_it_and_to_string_does_not) {
    // Stays in force for the rest of the test: the same number reads -1,234,567 in the rejection
    // and -1234567 from to_string.
    encwire_test::grouping_global_locale_t grouping;
    EXPECT_THAT([] { profile_mapping::from_underlying(-1234567); },
                testing::ThrowsMessage<vexo::parse_error_t>(
                    testing::StrEq("bad encwire::profile_t value -1,234,567")));
    EXPECT_EQ(encwire::to_string(profile_of(-1234567)),
              "unknown encwire::profile_t value -1234567");
}

}  // namespace
