#include <vexo/membuf.hpp>

#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_control.hpp"

namespace {

std::string text_of(vexo::membuf_t const& buffer) {
    return {buffer.begin(), buffer.end()};
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i * 7 % 26);
    }
    return text;
}

// Sizes around the inline capacity and far beyond it.
constexpr std::size_t sizes[] = {0, 1, 127, 128, 129, 255, 256, 5000, 70000};

TEST(membuf, keeps_text_written_in_blocks) {
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        vexo::membuf_t buffer;
        std::ostream out(&buffer);
        std::string const expected = pattern(size);
        // Three writes, so that a block crosses the inline capacity.
        std::size_t const third = size / 3;
        out.write(expected.data(), static_cast<std::streamsize>(third));
        out << expected.substr(third, third);
        out.write(expected.data() + 2 * third, static_cast<std::streamsize>(size - 2 * third));
        EXPECT_TRUE(out.good());
        EXPECT_EQ(text_of(buffer), expected);
    }
}

TEST(membuf, keeps_text_written_a_character_at_a_time) {
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        vexo::membuf_t buffer;
        std::ostream out(&buffer);
        std::string const expected = pattern(size);
        for (char c : expected) {
            out.put(c);
        }
        EXPECT_TRUE(out.good());
        EXPECT_EQ(text_of(buffer), expected);
    }
}

TEST(membuf, short_text_allocates_nothing) {
    // A locale caches its number punctuation on first use, once.
    std::ostringstream warm_up;
    warm_up << 1;

    encwire_test::alloc_counter_t counter;
    vexo::membuf_t buffer;
    std::ostream out(&buffer);
    out << "bad encwire::profile_t value " << -2147483647 - 1;
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(text_of(buffer), "bad encwire::profile_t value -2147483648");
}

TEST(membuf, a_failed_growth_turns_the_stream_bad_keeps_what_fit_and_grows_again) {
    // Past the inline bytes (128) the first growth fails; the text beyond
    // them is lost, what fit is kept, and a later write grows as usual.
    for (std::size_t const size : {std::size_t{200}, std::size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << size << " characters");
        vexo::membuf_t buffer;
        std::ostream out(&buffer);
        std::string const text = pattern(size);
        {
            encwire_test::alloc_failure_t failure(1);
            out << text;
            EXPECT_TRUE(failure.triggered());
        }
        EXPECT_TRUE(out.bad());
        std::string const kept = text_of(buffer);
        EXPECT_FALSE(kept.empty());
        EXPECT_LT(kept.size(), text.size());
        EXPECT_EQ(kept, text.substr(0, kept.size()));

        out.clear();
        out << pattern(300);
        EXPECT_TRUE(out.good());
        EXPECT_EQ(text_of(buffer), kept + pattern(300));
    }
}

}  // namespace
