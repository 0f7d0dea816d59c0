#pragma once

#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace encwire_test {

// Long texts are cut in a failure message, so that a report stays readable.
inline std::string excerpt(std::string const& text) {
    return text.size() <= 200 ? text
                              : text.substr(0, 100) + "...(" + std::to_string(text.size()) +
                                    " characters)..." + text.substr(text.size() - 100);
}

// Success when `call` throws an E whose what() is exactly `message`.
template <class E, class Call>
testing::AssertionResult throws_with(Call&& call, std::string const& message) {
    try {
        call();
    } catch (E const& error) {
        if (error.what() == message) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "message \"" << excerpt(error.what())
                                           << "\", expected \"" << excerpt(message) << "\"";
    } catch (std::exception const& other) {
        return testing::AssertionFailure() << "threw another type: " << other.what();
    } catch (...) {
        return testing::AssertionFailure() << "threw something that is no std::exception";
    }
    return testing::AssertionFailure() << "did not throw";
}

}  // namespace encwire_test
