#pragma once

#include <encwire/encwire.hpp>

#include <climits>

namespace encwire_test {

// The name of each profile, in the order of encwire::all_profiles.
inline constexpr char const* profile_names[] = {
    "MAIN", "MAIN10", "MAIN_STILL", "FORMAT_RANGE_EXTENSIONS", "HIGH", "SCREEN_CONTENT",
};
static_assert(std::size(profile_names) == encwire::all_profiles.size());

// Numbers that are no profile, with their decimal text: the gaps between the
// values, the neighbours of the range, and the ends of int.
struct non_profile_t {
    int value;
    char const* digits;
};
inline constexpr non_profile_t non_profiles[] = {
    {0, "0"},
    {6, "6"},
    {7, "7"},
    {8, "8"},
    {10, "10"},
    {-1, "-1"},
    {-5, "-5"},
    {1000000, "1000000"},
    {INT_MAX, "2147483647"},
    {INT_MIN, "-2147483648"},
};

}  // namespace encwire_test
