#pragma once

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>

namespace encwire_test {

// A text quoted and escaped as gmock prints a string; past 200 characters
// only its two ends and its length, so that a report stays readable.
inline std::string excerpt(std::string_view text) {
    auto const quoted = [](std::string_view part) {
        return testing::PrintToString(std::string(part));
    };
    if (text.size() <= 200) {
        return quoted(text);
    }
    return quoted(text.substr(0, 100)) + "...(" + std::to_string(text.size()) + " characters)..." +
           quoted(text.substr(text.size() - 100));
}

// An exception whose what() is exactly the text. ThrowsMessage(StrEq(...))
// prints both texts whole when they differ: megabytes for a message that
// failed to cut a huge input short.
class what_is_t {
  public:
    explicit what_is_t(std::string message) : message_(std::move(message)) {}

    bool MatchAndExplain(std::exception const& error,
                         testing::MatchResultListener* listener) const {
        std::string_view const what = error.what();
        std::string_view const message = message_;
        if (what == message) {
            return true;
        }
        *listener << "whose what() is " << excerpt(what);
        if (what.size() > 200 || message.size() > 200) {
            // Two long texts can excerpt alike: show where they part.
            std::size_t const at = static_cast<std::size_t>(
                std::mismatch(what.begin(), what.end(), message.begin(), message.end()).first -
                what.begin());
            *listener << ", which from offset " << at << " reads " << excerpt(what.substr(at, 40))
                      << " where " << excerpt(message.substr(at, 40)) << " was expected";
        }
        return false;
    }

    void DescribeTo(std::ostream* os) const { *os << "has what() " << excerpt(message_); }

    void DescribeNegationTo(std::ostream* os) const {
        *os << "has a what() other than " << excerpt(message_);
    }

  private:
    std::string message_;
};

// ThrowsMessage<E>(StrEq(message)), with the texts excerpted in a failure.
template <class E>
auto throws_message(std::string message) {
    return testing::Throws<E>(testing::MakePolymorphicMatcher(what_is_t(std::move(message))));
}

}  // namespace encwire_test
