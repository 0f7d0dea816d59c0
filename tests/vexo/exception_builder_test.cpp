/*
 * Exercises a builder that collects streamed text and throws it as an exception from raise(). The
 * tests cover the text itself, the factory that makes the exception, the locale used for numbers,
 * and memory running out at two different moments: while streaming, where the builder keeps what
 * it has, and while raising, where std::bad_alloc comes out instead.
 */
#include <vexo/exception_builder.hpp>
#include <vexo/parse_error.hpp>

#include <climits>
#include <locale>
#include <new>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/alloc_control.hpp"
#include "support/expect_throw.hpp"
#include "support/grouping_locale.hpp"

namespace {

using builder_t = vexo::exception_builder_t<vexo::parse_error_t,
                                            vexo::default_exception_factory_t<vexo::parse_error_t>>;

TEST(exception_builder, throws_the_text_collected) {
    EXPECT_THAT(
        [] {
            builder_t error;
            error << "value " << -5 << ' ' << 42u << " in " << std::string("field") << '.';
            error.raise();
        },
        testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq("value -5 42 in field.")));
}

TEST(exception_builder, text_is_what_raise_would_throw) {
    builder_t error;
    error << "at " << 12 << ": " << std::string(300, 'z');
    // Taken before raise(), so the test also shows that reading the text does not use it up.
    std::string const text = error.text();
    EXPECT_EQ(text, "at 12: " + std::string(300, 'z'));
    EXPECT_THAT([&] { error.raise(); },
                testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(text)));
}

TEST(exception_builder, starts_empty) {
    EXPECT_THAT([] { builder_t().raise(); },
                testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq("")));
}

TEST(exception_builder, uses_the_factory) {
    struct tagged_factory_t {
        std::runtime_error operator()(std::string const& message) const {
            return std::runtime_error("tagged: " + message);
        }
    };
    // The extra parentheses around the lambda keep the comma between the template arguments from
    // splitting the macro's arguments.
    EXPECT_THAT(([] {
                    vexo::exception_builder_t<std::runtime_error, tagged_factory_t> error;
                    error << 1;
                    error.raise();
                }),
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("tagged: 1")));
}

TEST(exception_builder, keeps_several_kib_whole) {
    std::string const long_text(9000, 'x');
    EXPECT_THAT(
        [&] {
            builder_t error;
            // The number after the long text shows that the end survives too: 9000 characters and
            // 11 more.
            error << long_text << INT_MIN;
            error.raise();
        },
        encwire_test::throws_message<vexo::parse_error_t>(long_text + "-2147483648"));
}

TEST(exception_builder, follows_the_global_locale_of_its_construction) {
    encwire_test::grouping_global_locale_t grouping;
    EXPECT_THAT(
        [] {
            builder_t error;
            error << 1234567;
            error.raise();
        },
        testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq("1,234,567")));
    EXPECT_THAT(
        [] {
            // The order matters: the builder is made under the grouping locale and the global one
            // is changed before the number is streamed. Commas in the result show that the locale
            // is fixed at construction.
            builder_t error;
            std::locale::global(std::locale::classic());
            error << 1234567;
            error.raise();
        },
        testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq("1,234,567")));
}

TEST(exception_builder, absorbs_exhausted_memory_while_streaming) {
    // Built ahead of the failure, because this string needs memory of its own.
    std::string const long_text(1000, 'y');
    try {
        builder_t error;
        {
            // Confined to a block so that it is gone before raise(), which needs memory for the
            // exception.
            encwire_test::alloc_failure_t failure(1);
            error << "head " << long_text;
            // Guards against a test that passes because streaming never reached the failing
            // allocation.
            EXPECT_TRUE(failure.triggered());
        }
        // The failure shows up as a state to query, not as an exception out of operator<<.
        EXPECT_TRUE(error.bad());
        error.raise();
    } catch (vexo::parse_error_t const& e) {
        std::string const message = e.what();
        std::string const full = "head " + long_text;
        // Holds only if the message is a prefix of the full text; the next check makes it a strict
        // one. How much was kept is left open.
        EXPECT_EQ(message, full.substr(0, message.size()));
        EXPECT_LT(message.size(), full.size());
        return;
    }
    FAIL() << "no parse error";
}

TEST(exception_builder, exhausted_memory_while_raising_is_bad_alloc) {
    builder_t error;
    // Streamed before the failure is armed. The length matters, since a short message could fit
    // inside the string and raise without allocating.
    error << "a message longer than the string's inline capacity";
    encwire_test::alloc_failure_t failure(1);
    EXPECT_THROW(error.raise(), std::bad_alloc);
}

}  // namespace
