/*
 * Pins down the value semantics of a struct of three byte strings and its mapping to and from a
 * tuple. Compile-time assertions fix the tuple type and the non-throwing moves, and the tests
 * cover equality, copying, moving and destruction at run time. Small helpers build predictable
 * contents. Storage is tracked in two ways: by comparing data pointers across a move, and by an
 * allocation counter created only after a test's setup has finished.
 */
#include <encwire/encwire.hpp>

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <vexo/bytes.hpp>

#include "support/alloc_control.hpp"

namespace {

using encwire::sample_headers_t;
using vexo::bytes_t;
using headers_mapping = vexo::tuple_mapping_t<sample_headers_t>;

static_assert(
    std::is_same_v<encwire::sample_headers_tuple_t, std::tuple<bytes_t, bytes_t, bytes_t>>);
// An rvalue must map to a tuple that owns its byte strings; decltype would expose a tuple of
// references here.
static_assert(std::is_same_v<decltype(headers_mapping::to_tuple(std::declval<sample_headers_t>())),
                             encwire::sample_headers_tuple_t>);
static_assert(std::is_empty_v<headers_mapping>);
// Standard containers such as std::vector move elements during reallocation only if that cannot
// throw, and otherwise copy copyable ones.
static_assert(std::is_nothrow_move_constructible_v<sample_headers_t>);
static_assert(std::is_nothrow_move_assignable_v<sample_headers_t>);

// Fills the buffer with a repeatable pattern that wraps modulo 256: seed 1 gives 1, 32, 63, and
// index 9 gives 280, stored as 24. Different seeds differ at every index, so mixed-up headers of
// equal size are noticed unless they are empty.
bytes_t bytes(std::size_t size, std::uint8_t seed) {
    bytes_t result(size);
    for (std::size_t i = 0; i < size; ++i) {
        result[i] = static_cast<std::uint8_t>(seed + i * 31);
    }
    return result;
}

// Parameters are taken by value and then moved, so passing a named header copies it and leaves the
// caller's object intact.
sample_headers_t headers(bytes_t h1, bytes_t h2, bytes_t h3) {
    sample_headers_t result;
    result.header_1 = std::move(h1);
    result.header_2 = std::move(h2);
    result.header_3 = std::move(h3);
    return result;
}

// Also applied to moved-from objects, which makes emptiness after a move a requirement and not
// just a valid but unspecified state.
bool all_empty(sample_headers_t const& h) {
    return h.header_1.empty() && h.header_2.empty() && h.header_3.empty();
}

TEST(sample_headers, default_is_three_empty_headers) {
    EXPECT_TRUE(all_empty(sample_headers_t()));
    EXPECT_EQ(sample_headers_t(), sample_headers_t());
}

TEST(sample_headers, equality_sees_every_byte_length_and_position) {
    sample_headers_t const base = headers(bytes(5, 1), bytes(6, 2), bytes(7, 3));
    struct case_t {
        char const* what;
        sample_headers_t other;
    };
    bytes_t last_byte = base.header_3;
    last_byte.back() ^= 1;
    // The extra byte is zero, so a comparison that stops at the shorter length or ignores trailing
    // zeros would wrongly report equality.
    bytes_t longer = base.header_2;
    longer.push_back(0);
    case_t const cases[] = {
        {"last byte of header_3", headers(base.header_1, base.header_2, last_byte)},
        {"header_2 longer, same prefix", headers(base.header_1, longer, base.header_3)},
        {"header_2 shorter, same prefix",
         headers(base.header_1, bytes_t(base.header_2.begin(), base.header_2.end() - 1),
                 base.header_3)},
        {"header_1 and header_2 swapped", headers(base.header_2, base.header_1, base.header_3)},
        {"header_1 empty", headers({}, base.header_2, base.header_3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both operand orders are checked because a length mistake may show only when the longer
        // value is on one particular side.
        EXPECT_FALSE(base == c.other);
        EXPECT_FALSE(c.other == base);
        EXPECT_TRUE(base != c.other);
    }
    EXPECT_EQ(base, headers(bytes(5, 1), bytes(6, 2), bytes(7, 3)));
}

TEST(sample_headers, round_trip_of_a_copy_keeps_the_original) {
    // Size 0 covers empty headers, where the seeds have no effect, and 300 runs past the 256-byte
    // period of the pattern.
    for (std::size_t size : {0u, 1u, 300u}) {
        SCOPED_TRACE(size);
        sample_headers_t const original = headers(bytes(size, 9), bytes(size, 8), bytes(size, 7));
        sample_headers_t const expected = headers(bytes(size, 9), bytes(size, 8), bytes(size, 7));
        // to_tuple takes a copy of the lvalue.
        EXPECT_EQ(headers_mapping::from_tuple(headers_mapping::to_tuple(original)), expected);
        EXPECT_EQ(original, expected);
    }
}

TEST(sample_headers, mapping_moves_storage_without_allocating) {
    sample_headers_t value = headers(bytes(300, 1), bytes(1, 2), bytes(70000, 3));
    sample_headers_t const expected = value;
    // Addresses must be recorded before the move, since the source gives up its buffers. Even the
    // one-byte header has to keep its address, so its content cannot be relocated on the way.
    std::uint8_t const* const addresses[] = {value.header_1.data(), value.header_2.data(),
                                             value.header_3.data()};
    encwire_test::alloc_counter_t counter;
    auto t = headers_mapping::to_tuple(std::move(value));
    EXPECT_TRUE(all_empty(value));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::get<0>(t).data(), addresses[0]);
    EXPECT_EQ(std::get<1>(t).data(), addresses[1]);
    EXPECT_EQ(std::get<2>(t).data(), addresses[2]);
    sample_headers_t back = headers_mapping::from_tuple(std::move(t));
    EXPECT_EQ(back.header_1.data(), addresses[0]);
    EXPECT_EQ(back.header_2.data(), addresses[1]);
    EXPECT_EQ(back.header_3.data(), addresses[2]);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(back, expected);
}

TEST(sample_headers, moves_take_the_storage_and_empty_the_source) {
    sample_headers_t const expected = headers(bytes(3, 1), bytes(0, 2), bytes(40, 3));
    sample_headers_t source = expected;
    std::uint8_t const* const first = source.header_1.data();
    sample_headers_t assigned = headers(bytes(9, 9), bytes(9, 9), bytes(9, 9));

    encwire_test::alloc_counter_t counter;
    sample_headers_t constructed(std::move(source));
    EXPECT_TRUE(all_empty(source));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(constructed, expected);
    EXPECT_EQ(constructed.header_1.data(), first);

    // Taking the difference isolates the assignment from any frees counted earlier. The target
    // holds three 9-byte buffers, hence three frees, even though the incoming header_2 is empty.
    std::size_t const frees_before = counter.frees();
    sample_headers_t& result = (assigned = std::move(constructed));
    EXPECT_EQ(&result, &assigned);
    EXPECT_TRUE(all_empty(constructed));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned, expected);
    EXPECT_EQ(assigned.header_1.data(), first);
    EXPECT_EQ(counter.frees() - frees_before, 3u);  // the target's own bytes were released
    EXPECT_EQ(counter.allocations(), 0u);
}

TEST(sample_headers, self_assignment_keeps_the_value) {
    sample_headers_t const expected = headers(bytes(3, 1), bytes(4, 2), bytes(5, 3));
    sample_headers_t value = expected;
    sample_headers_t& alias = value;
    value = alias;
    EXPECT_EQ(value, expected);
    // Moving an object onto itself must not clear it, which releasing the target's buffers before
    // taking the source's would do.
    value = std::move(alias);
    EXPECT_EQ(value, expected);
}

TEST(sample_headers, copies_copy_the_bytes) {
    sample_headers_t const source = headers(bytes(3, 1), bytes(4, 2), bytes(5, 3));
    sample_headers_t constructed(source);  // NOLINT(performance-unnecessary-copy-initialization)
    sample_headers_t assigned;
    sample_headers_t& result = (assigned = source);
    EXPECT_EQ(&result, &assigned);
    for (sample_headers_t const* copy : {&constructed, &assigned}) {
        EXPECT_EQ(*copy, source);
        // Distinct addresses prove separate storage only because the headers are non-empty; empty
        // buffers could both report a null pointer.
        EXPECT_NE(copy->header_1.data(), source.header_1.data());
    }
}

TEST(sample_headers, comparison_and_destruction_allocate_nothing) {
    auto* value = new sample_headers_t(headers(bytes(300, 1), bytes(300, 2), bytes(300, 3)));
    sample_headers_t const other = *value;
    encwire_test::alloc_counter_t counter;
    EXPECT_EQ(*value, other);
    delete value;
    EXPECT_EQ(counter.allocations(), 0u);
    // Three header buffers plus the heap-allocated struct itself make four; the buffers of other
    // are still alive at this point.
    EXPECT_EQ(counter.frees(), 4u);
}

}  // namespace
