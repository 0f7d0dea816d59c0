#pragma once

// Names for parameterized cases, which gtest takes only as letters, digits
// and underscores.

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace encwire_test {

// `text` with every character but a letter or a digit made '_'.
inline std::string test_name_of(std::string text) {
    std::replace_if(
        text.begin(), text.end(),
        [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return text;
}

// INSTANTIATE_TEST_SUITE_P's namer for cases with a `name` member.
struct case_name_t {
    template <class Case>
    std::string operator()(testing::TestParamInfo<Case> const& info) const {
        return test_name_of(info.param.name);
    }
};

}  // namespace encwire_test
