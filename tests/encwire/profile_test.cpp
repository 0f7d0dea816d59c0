#include <encwire/encwire.hpp>

#include <climits>
#include <locale>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <vexo/parse_error.hpp>

#include "support/alloc_control.hpp"
#include "support/expect_throw.hpp"

namespace {

using encwire::profile_t;
using profile_mapping = vexo::enum_mapping_t<profile_t>;

profile_t profile_of(int value) {
    return static_cast<profile_t>(value);
}

struct name_case {
    int value;
    char const* text;
};

constexpr name_case names[] = {
    {1, "MAIN"}, {2, "MAIN10"},         {3, "MAIN_STILL"}, {4, "FORMAT_RANGE_EXTENSIONS"},
    {5, "HIGH"}, {9, "SCREEN_CONTENT"},
};

TEST(profile, enumerators_have_the_wire_values) {
    EXPECT_EQ(static_cast<int>(profile_t::MAIN), 1);
    EXPECT_EQ(static_cast<int>(profile_t::MAIN10), 2);
    EXPECT_EQ(static_cast<int>(profile_t::MAIN_STILL), 3);
    EXPECT_EQ(static_cast<int>(profile_t::FORMAT_RANGE_EXTENSIONS), 4);
    EXPECT_EQ(static_cast<int>(profile_t::HIGH), 5);
    EXPECT_EQ(static_cast<int>(profile_t::SCREEN_CONTENT), 9);
    static_assert(std::is_same_v<std::underlying_type_t<profile_t>, int>);
}

TEST(profile_to_string, names_each_enumerator) {
    for (auto const& c : names) {
        EXPECT_EQ(encwire::to_string(profile_of(c.value)), c.text);
    }
}

TEST(profile_to_string, short_names_allocate_nothing) {
    for (auto const& c : names) {
        SCOPED_TRACE(c.text);
        encwire_test::alloc_counter counter;
        std::string const text = encwire::to_string(profile_of(c.value));
        std::size_t const expected = text.size() <= 15 ? 0 : 1;
        EXPECT_EQ(counter.allocations(), expected);
    }
}

TEST(profile_to_string, spells_out_an_unknown_value) {
    struct case_t {
        int value;
        char const* digits;
    };
    case_t const cases[] = {
        {6, "6"},
        {7, "7"},
        {8, "8"},
        {0, "0"},
        {10, "10"},
        {-1, "-1"},
        {1000000, "1000000"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(encwire::to_string(profile_of(c.value)),
                  std::string("unknown encwire::profile_t value ") + c.digits);
    }
}

TEST(profile_from_underlying, accepts_the_six_values_without_allocating) {
    for (auto const& c : names) {
        SCOPED_TRACE(c.text);
        encwire_test::alloc_counter counter;
        EXPECT_EQ(profile_mapping::from_underlying(c.value), profile_of(c.value));
        EXPECT_EQ(counter.allocations(), 0u);
    }
}

TEST(profile_from_underlying, rejects_every_other_value_with_the_exact_message) {
    struct case_t {
        int value;
        char const* digits;
    };
    case_t const cases[] = {
        {0, "0"},
        {6, "6"},
        {7, "7"},
        {8, "8"},
        {10, "10"},
        {-5, "-5"},
        {-1, "-1"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        std::string const message = std::string("bad encwire::profile_t value ") + c.digits;
        EXPECT_TRUE(encwire_test::throws_with<vexo::parse_error_t>(
            [&] { profile_mapping::from_underlying(c.value); }, message));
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
    encwire_test::alloc_counter counter;
    EXPECT_THROW(profile_mapping::from_underlying(INT_MIN), vexo::parse_error_t);
    EXPECT_LE(counter.allocations(), 3u);
    EXPECT_EQ(counter.allocations(), counter.frees());
}

// Groups digits by three with a comma.
struct grouping_punct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

class profile_with_global_locale : public testing::Test {
  protected:
    void SetUp() override {
        std::locale::global(std::locale(std::locale::classic(), new grouping_punct));
    }
    void TearDown() override { std::locale::global(saved_); }

  private:
    std::locale saved_ = std::locale();
};

TEST_F(profile_with_global_locale, rejection_follows_it_and_to_string_does_not) {
    EXPECT_TRUE(encwire_test::throws_with<vexo::parse_error_t>(
        [] { profile_mapping::from_underlying(-1234567); },
        "bad encwire::profile_t value -1,234,567"));
    EXPECT_EQ(encwire::to_string(profile_of(-1234567)),
              "unknown encwire::profile_t value -1234567");
}

}  // namespace
