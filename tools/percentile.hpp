#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace encwire_tool {

// The `p`th percentile (0 to 100) of `values`, which it sorts; 0 for none.
inline double percentile(std::vector<double>& values, unsigned p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * p / 100)];
}

}  // namespace encwire_tool
