#pragma once

// Percentiles of measured times: `encwire send`'s summary, the tests' and
// the benchmarks' reports.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace encwire_common {

// The `p`th percentile (0 to 100) of `values` by nearest rank: the least value
// with at least p% of them at or below it. p = 0 gives the least, p = 100 the
// greatest, none gives 0; a NaN ranks above every number. Sorts `values`.
// std::invalid_argument for p above 100.
inline double percentile(std::vector<double>& values, unsigned p) {
    if (p > 100) {
        throw std::invalid_argument("percentile: p is from 0 to 100, not " + std::to_string(p));
    }
    if (values.empty()) {
        return 0;
    }
    // operator< alone is no ordering once a NaN is among the values, and
    // std::sort may then read past the end.
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    std::size_t const n = values.size();
    // ceil(n * p / 100), without n * p overflowing.
    std::size_t const rank = n / 100 * p + (n % 100 * p + 99) / 100;
    return values[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace encwire_common
