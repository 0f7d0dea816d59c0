#include <encwire/encwire.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace {

using encwire::profile_t;
using encwire::session_params_t;
using params_mapping = vexo::tuple_mapping_t<session_params_t>;

// The tuple type itself is pinned with the wire layout, in wire_test.cpp.
static_assert(std::is_same_v<decltype(params_mapping::to_tuple(std::declval<session_params_t>())),
                             encwire::session_params_tuple_t>);
static_assert(std::is_same_v<
              decltype(params_mapping::from_tuple(std::declval<encwire::session_params_tuple_t>())),
              session_params_t>);
static_assert(std::is_empty_v<params_mapping>);
static_assert(std::is_nothrow_move_constructible_v<session_params_t>);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A member moved off its default, for members that the hand-written values
// here leave at theirs (those added since): an optional set to 0 or false,
// a bool flipped, an integer one more. Other kinds are the table's to give.
template <class M>
void off_default(M& member) {
    if constexpr (is_optional<M>::value) {
        member.emplace();
    } else if constexpr (std::is_same_v<M, bool>) {
        member = !member;
    } else if constexpr (std::is_integral_v<M>) {
        member = static_cast<M>(member + 1);
    }
}

// Calls f(name, pointer) for each member of session_params_t.
template <class F>
void for_each_listed(F&& f) {
    std::apply([&](auto const&... entry) { (f(entry.name, entry.pointer), ...); },
               vexo::member_list_t<session_params_t>::members);
}

// Every member off its default; opt_flag_1 set to false on purpose.
session_params_t every_member_off_its_default() {
    session_params_t p;
    p.common.timescale = 1000;
    p.common.bitrate = 1;
    p.common.width = 64;
    p.common.height = 48;
    p.common.frame_rate_num = 60000;
    p.common.frame_rate_den = 1001;
    p.flag = true;
    p.profile = profile_t::SCREEN_CONTENT;
    p.u16_value = 0;
    p.opt_flag_1 = false;
    p.opt_u16_1 = 1;
    p.opt_flag_2 = true;
    p.opt_u16_2 = 2;
    p.opt_u16_3 = 3;
    p.opt_u16_4 = 65535;
    p.opt_u32_1 = 4;
    p.opt_u32_2 = 5;
    p.opt_u32_3 = 6;
    p.opt_u32_4 = 7;
    p.opt_u32_5 = 8;
    p.opt_u32_6 = 4294967295u;
    session_params_t const defaults;
    for_each_listed([&](char const*, auto pointer) {
        if (p.*pointer == defaults.*pointer) {
            off_default(p.*pointer);
        }
    });
    return p;
}

TEST(session_params, defaults) {
    session_params_t const p;
    EXPECT_EQ(p.common, encbase::common_session_params_t());
    EXPECT_FALSE(p.flag);
    EXPECT_EQ(p.profile, profile_t::MAIN);
    EXPECT_EQ(p.u16_value, 30);
    for_each_listed([&p](char const* name, auto pointer) {
        if constexpr (is_optional<std::decay_t<decltype(p.*pointer)>>::value) {
            EXPECT_FALSE((p.*pointer).has_value()) << name;
        }
    });
    EXPECT_EQ(p, session_params_t());
    EXPECT_FALSE(p != session_params_t());
}

// Each member changed alone: zero and false are the values an equality that
// forgets the presence of an optional would take for its default.
struct change_t {
    char const* member;
    // Runs on a default-constructed object, and must leave the member at the same non-default
    // value on each call, because the equality test applies it to two objects and expects them to
    // match.
    std::function<void(session_params_t&)> apply;
    bool in_common = false;  // the change is inside the common part
};

std::vector<change_t> const hand_changes = {
    {"common.timescale", [](session_params_t& p) { p.common.timescale = 0; }, true},
    {"common.bitrate", [](session_params_t& p) { p.common.bitrate = 0; }, true},
    {"common.width", [](session_params_t& p) { p.common.width = 0; }, true},
    {"common.height", [](session_params_t& p) { p.common.height = 0; }, true},
    {"common.frame_rate_num", [](session_params_t& p) { p.common.frame_rate_num = 0; }, true},
    {"common.frame_rate_den", [](session_params_t& p) { p.common.frame_rate_den = 2; }, true},
    {"flag", [](session_params_t& p) { p.flag = true; }},
    {"profile", [](session_params_t& p) { p.profile = profile_t::MAIN10; }},
    {"u16_value", [](session_params_t& p) { p.u16_value = 0; }},
    {"opt_flag_1", [](session_params_t& p) { p.opt_flag_1 = false; }},
    {"opt_u16_1", [](session_params_t& p) { p.opt_u16_1 = 0; }},
    {"opt_flag_2", [](session_params_t& p) { p.opt_flag_2 = false; }},
    {"opt_u16_2", [](session_params_t& p) { p.opt_u16_2 = 0; }},
    {"opt_u16_3", [](session_params_t& p) { p.opt_u16_3 = 0; }},
    {"opt_u16_4", [](session_params_t& p) { p.opt_u16_4 = 0; }},
    {"opt_u32_1", [](session_params_t& p) { p.opt_u32_1 = 0; }},
    {"opt_u32_2", [](session_params_t& p) { p.opt_u32_2 = 0; }},
    {"opt_u32_3", [](session_params_t& p) { p.opt_u32_3 = 0; }},
    {"opt_u32_4", [](session_params_t& p) { p.opt_u32_4 = 0; }},
    {"opt_u32_5", [](session_params_t& p) { p.opt_u32_5 = 0; }},
    {"opt_u32_6", [](session_params_t& p) { p.opt_u32_6 = 0; }},
};

// The table, and a change of each member it does not name (one added
// since), by off_default.
std::vector<change_t> const changes = [] {
    std::vector<change_t> all = hand_changes;
    for_each_listed([&all](char const* name, auto pointer) {
        bool const named =
            std::any_of(hand_changes.begin(), hand_changes.end(),
                        [&](auto const& c) { return std::string(c.member).rfind(name, 0) == 0; });
        if (!named) {
            all.push_back({name, [pointer](session_params_t& p) { off_default(p.*pointer); }});
        }
    });
    return all;
}();

TEST(session_params, equality_sees_each_member) {
    for (auto const& change : changes) {
        SCOPED_TRACE(change.member);
        session_params_t a;
        session_params_t b;
        change.apply(a);
        EXPECT_FALSE(a == b);
        EXPECT_TRUE(a != b);
        // Asked in both orders, since a comparison that looks at the presence of one side alone
        // could pass in one of them.
        EXPECT_FALSE(b == a);
        // The common part's own equality, as encbase's callers use it.
        EXPECT_EQ(a.common == b.common, !change.in_common);
        EXPECT_EQ(a.common != b.common, change.in_common);
        // With the same change on both sides the objects must match again, so two optionals that
        // both hold 0 are equal.
        change.apply(b);
        EXPECT_TRUE(a == b);
        EXPECT_TRUE(a.common == b.common);
    }
}

TEST(session_params, set_optional_differs_from_a_set_one_of_another_value) {
    session_params_t a;
    session_params_t b;
    a.opt_u32_6 = 1;
    b.opt_u32_6 = 2;
    EXPECT_NE(a, b);
    a.opt_flag_2 = true;
    b.opt_flag_2 = false;
    // Levels opt_u32_6 again, leaving opt_flag_2 as the sole difference: both sides are set, one
    // to true and one to false.
    b.opt_u32_6 = 1;
    EXPECT_NE(a, b);
}

TEST(session_params, mapping_carries_each_member) {
    // The round trip of a value with one member changed shows a member
    // dropped or swapped by to_tuple or from_tuple.
    for (auto const& change : changes) {
        SCOPED_TRACE(change.member);
        session_params_t p;
        change.apply(p);
        EXPECT_EQ(params_mapping::from_tuple(params_mapping::to_tuple(p)), p);
    }
    session_params_t const full = every_member_off_its_default();
    EXPECT_EQ(params_mapping::from_tuple(params_mapping::to_tuple(full)), full);
}

// A round trip cannot see a swap made the same way in both directions. Here it shows, because
// members of one type hold different values: with opt_u16_1 and opt_u16_2 exchanged, element 5
// would be 2 instead of 1.
TEST(session_params, tuple_elements_are_the_members_in_order) {
    session_params_t const p = every_member_off_its_default();
    auto const t = params_mapping::to_tuple(p);
    EXPECT_EQ(std::get<0>(t), p.common);
    EXPECT_EQ(std::get<1>(t), p.flag);
    EXPECT_EQ(std::get<2>(t), p.profile);
    EXPECT_EQ(std::get<3>(t), p.u16_value);
    EXPECT_EQ(std::get<4>(t), p.opt_flag_1);
    EXPECT_EQ(std::get<5>(t), p.opt_u16_1);
    EXPECT_EQ(std::get<6>(t), p.opt_flag_2);
    EXPECT_EQ(std::get<7>(t), p.opt_u16_2);
    EXPECT_EQ(std::get<8>(t), p.opt_u16_3);
    EXPECT_EQ(std::get<9>(t), p.opt_u16_4);
    EXPECT_EQ(std::get<10>(t), p.opt_u32_1);
    EXPECT_EQ(std::get<11>(t), p.opt_u32_2);
    EXPECT_EQ(std::get<12>(t), p.opt_u32_3);
    EXPECT_EQ(std::get<13>(t), p.opt_u32_4);
    EXPECT_EQ(std::get<14>(t), p.opt_u32_5);
    EXPECT_EQ(std::get<15>(t), p.opt_u32_6);
}

TEST(session_params, from_tuple_keeps_a_profile_that_is_no_enumerator) {
    auto t = params_mapping::to_tuple(session_params_t());
    // The mapping carries the number through without a range check.
    std::get<2>(t) = static_cast<profile_t>(7);
    EXPECT_EQ(static_cast<int>(params_mapping::from_tuple(t).profile), 7);
}

// Element I of the defaults' tuple replaced by a value that is no default:
// the result must carry it, so a member that from_tuple leaves at its
// default (or a from_tuple that returns a default value) fails here.
template <std::size_t I>
void expect_element_taken() {
    SCOPED_TRACE("element " + std::to_string(I));
    auto tuple = params_mapping::to_tuple(session_params_t());
    std::get<I>(tuple) = std::get<I>(params_mapping::to_tuple(every_member_off_its_default()));
    // Guards the test itself: an element equal to its default would prove nothing. A failure
    // returns from this instantiation, and the remaining indexes still run.
    ASSERT_NE(tuple, params_mapping::to_tuple(session_params_t())) << "not a default";
    // For I = 3 the tuple holds 0 in place of 30; a from_tuple that skipped u16_value would give
    // 30 back and the tuples would differ.
    EXPECT_EQ(params_mapping::to_tuple(params_mapping::from_tuple(tuple)), tuple);
}

// The fold over the comma operator makes one call per index, in rising order.
template <std::size_t... I>
void expect_every_element_taken(std::index_sequence<I...>) {
    (expect_element_taken<I>(), ...);
}

TEST(session_params, from_tuple_lets_no_default_show_through) {
    // The count comes from the tuple type, so a new element is tested without an edit here,
    // provided the full object sets it off its default.
    expect_every_element_taken(
        std::make_index_sequence<std::tuple_size_v<encwire::session_params_tuple_t>>());
}

TEST(session_params, copy_and_move_assignment) {
    session_params_t const source = every_member_off_its_default();
    session_params_t copied;
    session_params_t& copy_result = (copied = source);
    // Assignment must return its own left operand, so addresses are compared, not values.
    EXPECT_EQ(&copy_result, &copied);
    EXPECT_EQ(copied, source);

    session_params_t moved_from = every_member_off_its_default();
    session_params_t moved;
    session_params_t& move_result = (moved = std::move(moved_from));
    EXPECT_EQ(&move_result, &moved);
    EXPECT_EQ(moved, source);
    // The settings are copied: set optionals stay set in the source.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_EQ(moved_from, source);
}

TEST(session_params, copy_and_move_construction) {
    session_params_t const source = every_member_off_its_default();
    session_params_t copy(source);
    EXPECT_EQ(copy, source);
    // The copy is the one given up, so the untouched source remains to compare with.
    session_params_t moved(std::move(copy));
    EXPECT_EQ(moved, source);
}

}  // namespace
