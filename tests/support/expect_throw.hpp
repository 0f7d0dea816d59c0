#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>

namespace encwire_test {

// Long texts are cut in a failure message, so that a report stays readable.
inline std::string excerpt(std::string_view text) {
    if (text.size() <= 200) {
        return std::string(text);
    }
    return std::string(text.substr(0, 100)) + "...(" + std::to_string(text.size()) +
           " characters)..." + std::string(text.substr(text.size() - 100));
}

// An exception whose what() is exactly the text. ThrowsMessage(StrEq(...))
// quotes both texts whole when they differ: megabytes for a message that
// failed to cut a huge input short.
class what_is_t {
  public:
    explicit what_is_t(std::string message) : message_(std::move(message)) {}

    bool MatchAndExplain(std::exception const& error,
                         testing::MatchResultListener* listener) const {
        std::string_view const what = error.what();
        if (what == message_) {
            return true;
        }
        *listener << "whose what() is \"" << excerpt(what) << "\"";
        return false;
    }

    void DescribeTo(std::ostream* os) const {
        *os << "whose what() is \"" << excerpt(message_) << "\"";
    }

    void DescribeNegationTo(std::ostream* os) const {
        *os << "whose what() is not \"" << excerpt(message_) << "\"";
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
