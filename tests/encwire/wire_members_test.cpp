// The member at an offset, on a type of the test's own: an enumeration
// travels as 32 bits whatever its underlying type, so a walker that sized it
// by its C++ size would misname every member after it.

#include <encwire/detail/wire_members.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>

namespace wire_members_test {

enum class level_t : std::uint8_t { low = 1, high = 2 };

struct inner_t {
    std::uint16_t a = 0;
};

struct probe_t {
    std::uint8_t first = 0;
    level_t level = level_t::low;
    std::uint16_t after = 0;
    inner_t inner;
    std::optional<std::uint32_t> maybe;
    std::vector<std::uint8_t> bytes;
};

template <class Inner, class F>
std::enable_if_t<std::is_same_v<std::remove_const_t<Inner>, inner_t>> for_each_member(Inner& value,
                                                                                      F&& f) {
    f("a", value.a);
}

template <class Probe, class F>
std::enable_if_t<std::is_same_v<std::remove_const_t<Probe>, probe_t>> for_each_member(Probe& value,
                                                                                      F&& f) {
    f("first", value.first);
    f("level", value.level);
    f("after", value.after);
    f("inner", value.inner);
    f("maybe", value.maybe);
    f("bytes", value.bytes);
}

TEST(wire_members, a_uint8_enumeration_takes_its_32_bits) {
    static_assert(encwire::detail::has_members_v<probe_t>);
    // The codec's own bytes for the same members.
    vexo::bytes_t const wire =
        vexo::encode(std::tuple<std::uint8_t, level_t, std::uint16_t, std::tuple<std::uint16_t>,
                                std::optional<std::uint32_t>, std::vector<std::uint8_t>>(
            7, level_t::high, 9, {3}, 5, {0xAA, 0xBB}));
    ASSERT_EQ(wire.size(), 20u);
    std::vector<std::string> const expected = {
        "first",   "level", "level", "level", "level", "after", "after", "inner.a",
        "inner.a", "maybe", "maybe", "maybe", "maybe", "maybe", "bytes", "bytes",
        "bytes",   "bytes", "bytes", "bytes", "",      ""};
    ASSERT_EQ(expected.size(), wire.size() + 2);
    for (std::size_t offset = 0; offset < expected.size(); ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        EXPECT_EQ(encwire::detail::member_at_offset<probe_t>({wire.data(), wire.size()}, offset),
                  expected[offset]);
    }
}

}  // namespace wire_members_test
