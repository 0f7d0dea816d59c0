#pragma once

// The percentiles that the tests and the benchmarks report.

#include <vector>

namespace encwire_test {

// The `p`th percentile (0 to 100) of `values` by nearest rank: the least value
// with at least p% of them at or below it. p = 0 gives the least, p = 100 the
// greatest, none gives 0; a NaN ranks above every number. Sorts `values`.
// std::invalid_argument for p above 100.
double percentile(std::vector<double>& values, unsigned p);

}  // namespace encwire_test
