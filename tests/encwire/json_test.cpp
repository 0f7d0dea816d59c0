// The JSON forms of the protocol's values: round trips, the exact form, and
// strict input.

#include <encwire/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/parse_error.hpp>

#include "support/expect_throw.hpp"
#include "support/profiles.hpp"

namespace {

using encwire::profile_t;
using encwire::sample_headers_t;
using encwire::session_params_t;
using json = nlohmann::json;

// Goes through a json value in memory, not through text, so integers keep the kind they were
// written with.
template <class T>
T round_trip(T const& value) {
    return json(value).get<T>();
}

// One edit to a default session_params_t; the name shows up in the trace when its case fails.
struct params_case_t {
    char const* name;
    std::function<void(session_params_t&)> apply;
};

constexpr auto u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();

// Each member alone at an extreme, then all of them at once.
std::vector<params_case_t> const params_cases = {
    {"defaults", [](session_params_t&) {}},
    {"common.timescale", [](session_params_t& p) { p.common.timescale = u32_max; }},
    {"common.bitrate", [](session_params_t& p) { p.common.bitrate = 0; }},
    {"common.width", [](session_params_t& p) { p.common.width = u16_max; }},
    {"common.height", [](session_params_t& p) { p.common.height = 0; }},
    {"common.frame_rate_num", [](session_params_t& p) { p.common.frame_rate_num = u32_max; }},
    {"common.frame_rate_den", [](session_params_t& p) { p.common.frame_rate_den = 0; }},
    {"flag", [](session_params_t& p) { p.flag = true; }},
    {"profile", [](session_params_t& p) { p.profile = profile_t::SCREEN_CONTENT; }},
    {"u16_value", [](session_params_t& p) { p.u16_value = u16_max; }},
    {"opt_flag_1", [](session_params_t& p) { p.opt_flag_1 = false; }},
    {"opt_u16_1", [](session_params_t& p) { p.opt_u16_1 = 0; }},
    {"opt_flag_2", [](session_params_t& p) { p.opt_flag_2 = true; }},
    {"opt_u16_2", [](session_params_t& p) { p.opt_u16_2 = u16_max; }},
    {"opt_u16_3", [](session_params_t& p) { p.opt_u16_3 = 0; }},
    {"opt_u16_4", [](session_params_t& p) { p.opt_u16_4 = u16_max; }},
    {"opt_u32_1", [](session_params_t& p) { p.opt_u32_1 = 0; }},
    {"opt_u32_2", [](session_params_t& p) { p.opt_u32_2 = u32_max; }},
    {"opt_u32_3", [](session_params_t& p) { p.opt_u32_3 = 0; }},
    {"opt_u32_4", [](session_params_t& p) { p.opt_u32_4 = u32_max; }},
    {"opt_u32_5", [](session_params_t& p) { p.opt_u32_5 = 0; }},
    {"opt_u32_6", [](session_params_t& p) { p.opt_u32_6 = u32_max; }},
};

// Each edit is applied to a fresh object and also to the one that gathers them all. The cases
// touch different members, so no edit undoes an earlier one, and the gathered object ends with
// every listed member set.
TEST(json, session_params_round_trip_each_member) {
    session_params_t all;
    for (auto const& c : params_cases) {
        SCOPED_TRACE(c.name);
        session_params_t p;
        c.apply(p);
        c.apply(all);
        EXPECT_EQ(round_trip(p), p);
    }
    EXPECT_EQ(round_trip(all), all);
}

// Relies on profile_names and all_profiles having the same order, as both are read at the same
// index.
TEST(json, every_profile_round_trips_by_name) {
    for (std::size_t i = 0; i < encwire::all_profiles.size(); ++i) {
        SCOPED_TRACE(encwire_test::profile_names[i]);
        profile_t const profile = encwire::all_profiles[i];
        EXPECT_EQ(json(profile), encwire_test::profile_names[i]);
        EXPECT_EQ(round_trip(profile), profile);
        // The number is accepted as input as well, though writing gives the name.
        EXPECT_EQ(json(static_cast<int>(profile)).get<profile_t>(), profile);
    }
}

// header_2 stays empty next to the filled ones. From 256 bytes on, the other two hold every byte
// value; the largest size, 1 MiB, makes 2097152 hex digits for each of them.
TEST(json, sample_headers_round_trip_at_every_size) {
    for (std::size_t const size :
         {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        sample_headers_t h;
        for (std::size_t i = 0; i < size; ++i) {
            h.header_1.push_back(static_cast<std::uint8_t>(i));
            // Counts down while header_1 counts up: 255 at i = 0, 0 at i = 255, then 255 again.
            // Swapped headers would therefore not compare equal.
            h.header_3.push_back(static_cast<std::uint8_t>(255 - i % 256));
        }
        EXPECT_EQ(round_trip(h), h);
    }
}

// Plain nlohmann::json sorts object keys, hence the alphabetical order. An optional member is left
// out when it is unset, not when its value is false or zero: opt_flag_1 is written as false here.
TEST(json, the_exact_form) {
    session_params_t p;
    p.profile = profile_t::MAIN10;
    p.opt_flag_1 = false;
    p.opt_u32_1 = 4000;
    EXPECT_EQ(json(p).dump(),
              R"({"common":{"bitrate":5000000,"frame_rate_den":1,"frame_rate_num":30,)"
              R"("height":1080,"timescale":90000,"width":1920},"flag":false,)"
              R"("opt_flag_1":false,"opt_u32_1":4000,"profile":"MAIN10","u16_value":30})");

    sample_headers_t h;
    // Two lower-case digits a byte with the leading zero kept, so 0x01 becomes 01 and 0x0C becomes
    // 0c. An empty header is still written, as an empty string.
    h.header_1 = {0x40, 0x01, 0x0C, 0x01};
    h.header_2 = {0xAB};
    EXPECT_EQ(json(h).dump(), R"({"header_1":"40010c01","header_2":"ab","header_3":""})");
}

// ordered_json keeps the order of insertion, so this fixes the order in which the members are
// added, which the sorted form above cannot show. The same text is also read back through
// ordered_json.
TEST(json, ordered_json_keeps_the_declaration_order) {
    session_params_t p;
    p.opt_u16_1 = 1;
    p.opt_u32_6 = 6;
    EXPECT_EQ(nlohmann::ordered_json(p).dump(),
              R"({"common":{"timescale":90000,"bitrate":5000000,"width":1920,"height":1080,)"
              R"("frame_rate_num":30,"frame_rate_den":1},"flag":false,"profile":"MAIN",)"
              R"("u16_value":30,"opt_u16_1":1,"opt_u32_6":6})");
    EXPECT_EQ(nlohmann::ordered_json(p).get<session_params_t>(), p);
    sample_headers_t h;
    h.header_3 = {1};
    EXPECT_EQ(nlohmann::ordered_json(h).get<sample_headers_t>(), h);
}

TEST(json, missing_members_and_nulls_take_the_defaults) {
    EXPECT_EQ(json::parse("{}").get<session_params_t>(), session_params_t());
    // Null counts as not given for an optional member only; for u16_value it is an error, as the
    // strict cases below show.
    EXPECT_EQ(json::parse(R"({"opt_u16_1": null, "common": {}})").get<session_params_t>(),
              session_params_t());
    session_params_t expected;
    expected.common.width = 640;
    EXPECT_EQ(json::parse(R"({"common": {"width": 640}})").get<session_params_t>(), expected);
    // Read into a value that was set: everything not given is reset.
    session_params_t target;
    target.opt_u32_6 = 5;
    target.flag = true;
    // get_to writes into the existing object, so a reader that only touched the members present
    // would leave 5 and true behind.
    json::parse("{}").get_to(target);
    EXPECT_EQ(target, session_params_t());
    // Hex digits of either case, every one of them.
    EXPECT_EQ(json::parse(R"({"header_2": "AbCd09eFaF"})").get<sample_headers_t>().header_2,
              (std::vector<std::uint8_t>{0xAB, 0xCD, 0x09, 0xEF, 0xAF}));
    EXPECT_EQ(json::parse(R"({"header_2": "ABCDEF"})").get<sample_headers_t>().header_2,
              (std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF}));
}

TEST(json, strict_input_names_the_member) {
    struct case_t {
        char const* input;
        char const* message;
    };
    // Messages give the path to the member, such as common.width. 2.0 is refused although it is
    // whole, because JSON text with a fraction parses as floating point. A profile number within
    // int's range but without a profile, such as 7, fails in the enum mapping, whose message has
    // no path. The name ending in an escaped NUL must not be taken for MAIN10, and opt_u32_l ends
    // in a letter, not the digit 1.
    case_t const params[] = {
        {"[]", "json: session_params_t: expected an object, got array"},
        {R"({"colour": 1})", R"(json: session_params_t: unknown member "colour")"},
        {R"({"common": {"depth": 8}})", R"(json: common: unknown member "depth")"},
        {R"({"common": 5})", "json: common: expected an object, got number"},
        {R"({"common": {"width": 70000}})",
         "json: common.width: 70000 is out of range (0 to 65535)"},
        {R"({"common": {"height": -1}})", "json: common.height: -1 is out of range (0 to 65535)"},
        {R"({"common": {"bitrate": 4294967296}})",
         "json: common.bitrate: 4294967296 is out of range (0 to 4294967295)"},
        {R"({"u16_value": 1.5})",
         "json: u16_value: expected an integer (0 to 65535), got number 1.5"},
        {R"({"u16_value": 2.0})",
         "json: u16_value: expected an integer (0 to 65535), got number 2.0"},
        {R"({"u16_value": "30"})", "json: u16_value: expected an integer (0 to 65535), got string"},
        {R"({"u16_value": null})", "json: u16_value: expected an integer (0 to 65535), got null"},
        {R"({"opt_u32_2": -7})", "json: opt_u32_2: -7 is out of range (0 to 4294967295)"},
        {R"({"flag": 1})", "json: flag: expected true or false, got number"},
        {R"({"opt_flag_2": "yes"})", "json: opt_flag_2: expected true or false, got string"},
        {R"({"profile": 7})", "bad encwire::profile_t value 7"},
        {R"({"profile": 0})", "bad encwire::profile_t value 0"},
        {R"({"profile": "MAIN12"})",
         R"(json: profile: unknown profile name "MAIN12" (one of MAIN, MAIN10, MAIN_STILL, )"
         R"(FORMAT_RANGE_EXTENSIONS, HIGH, SCREEN_CONTENT, or a number))"},
        {R"({"profile": "MAIN10\u0000"})",
         R"(json: profile: unknown profile name "MAIN10\u0000" (one of MAIN, MAIN10, )"
         R"(MAIN_STILL, FORMAT_RANGE_EXTENSIONS, HIGH, SCREEN_CONTENT, or a number))"},
        {R"({"opt_u32_l": 1})",
         R"(json: session_params_t: unknown member "opt_u32_l"; did you mean "opt_u32_1"?)"},
        {R"({"profile": 3000000000})",
         "json: profile: 3000000000 is out of range (-2147483648 to 2147483647)"},
        {R"({"profile": true})", "json: profile: expected a profile name or number, got boolean"},
    };
    for (auto const& c : params) {
        SCOPED_TRACE(c.input);
        // StrEq compares the whole text, so a change to the wording of a message has to be made
        // here too.
        EXPECT_THAT([&] { json::parse(c.input).get<session_params_t>(); },
                    testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.message)));
    }
    // The length is checked before the digits: " 01" has three characters and is reported as odd,
    // not for its space. Positions count from 1, so the g in "0g" is character 2. header_4 is one
    // character away from all three known names, and the first of them is suggested.
    case_t const headers[] = {
        {R"({"header_1": "abc"})", "json: header_1: odd number of hex digits (3)"},
        {R"({"header_2": "0g"})", "json: header_2: character 2 is not a hex digit"},
        {R"({"header_3": " 01"})", "json: header_3: odd number of hex digits (3)"},
        {R"({"header_3": 12})", "json: header_3: expected a string of hex digits, got number"},
        {R"({"header_4": ""})",
         R"(json: sample_headers_t: unknown member "header_4"; did you mean "header_1"?)"},
        {R"("40")", "json: sample_headers_t: expected an object, got string"},
    };
    for (auto const& c : headers) {
        SCOPED_TRACE(c.input);
        EXPECT_THAT([&] { json::parse(c.input).get<sample_headers_t>(); },
                    testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.message)));
    }
}

// nlohmann keeps a number parsed from text as unsigned when it is not
// negative, and one built in C++ as the type it was built from: every kind
// must be read by its value, inside its member's range and nowhere else.
TEST(json, every_integer_kind_is_read_by_its_value_within_its_range) {
    // The bounds are inclusive and held as 64-bit values, so that one below and one above each
    // range can still be expressed.
    struct member_t {
        char const* outer;  // "" for a member of session_params_t itself
        char const* name;
        std::int64_t min;
        std::int64_t max;
    };
    // The profile's range is that of a 32-bit int, far wider than the set of profiles; being in
    // range is therefore not enough for it to be accepted.
    member_t const members[] = {
        {"common", "width", 0, 65535},    {"common", "bitrate", 0, 4294967295},
        {"", "u16_value", 0, 65535},      {"", "opt_u16_4", 0, 65535},
        {"", "opt_u32_6", 0, 4294967295}, {"", "profile", INT32_MIN, INT32_MAX},
    };
    struct kind_t {
        char const* name;
        std::function<json(std::int64_t)> make;
    };
    // Negative values stay signed in the last kind: converting -1 to std::uint64_t would give
    // 18446744073709551615 and test another number.
    kind_t const kinds[] = {
        {"parsed", [](std::int64_t v) { return json::parse(std::to_string(v)); }},
        {"built signed", [](std::int64_t v) { return json(v); }},
        {"built unsigned", [](std::int64_t v) { return v < 0 ? json(v) : json(std::uint64_t(v)); }},
    };
    for (auto const& m : members) {
        std::string const path = *m.outer ? std::string(m.outer) + "." + m.name : m.name;
        bool const is_profile = std::string(m.name) == "profile";
        // One below, the lowest, the highest, one above, and 2^32 + 1. The last would turn into 1
        // if it were cut to 16 or 32 bits before the range check, and so pass unnoticed. For the
        // profile, 2 (MAIN10) takes the place of the highest value, to have one that is accepted.
        std::int64_t const edges[] = {m.min - 1, m.min, is_profile ? 2 : m.max, m.max + 1,
                                      std::int64_t{4294967297}};
        for (auto const& kind : kinds) {
            for (std::int64_t const value : edges) {
                SCOPED_TRACE(path + " = " + std::to_string(value) + " (" + kind.name + ")");
                json input = json::object();
                (*m.outer ? input[m.outer][m.name] : input[m.name]) = kind.make(value);
                bool const in_range = value >= m.min && value <= m.max;
                if (!in_range) {
                    // The message must show the number as given: u16_value = 65536 reports 65536,
                    // not the 0 it would be in 16 bits.
                    EXPECT_THAT(
                        [&] { input.get<session_params_t>(); },
                        testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(
                            "json: " + path + ": " + std::to_string(value) + " is out of range (" +
                            std::to_string(m.min) + " to " + std::to_string(m.max) + ")")));
                    continue;
                }
                // Here the value is the lowest int: it passes the range check but names no
                // profile. The error comes from a later step with another message, so only its
                // type is checked.
                if (is_profile && value != 2) {
                    EXPECT_THROW(input.get<session_params_t>(), vexo::parse_error_t);
                    continue;
                }
                // Checked by writing the parsed object out again, which lets one lookup by name
                // serve all the members; the profile comes back as its name, not as 2.
                json const back = json(input.get<session_params_t>());
                json const& got = *m.outer ? back[m.outer][m.name] : back[m.name];
                if (is_profile) {
                    EXPECT_EQ(got, "MAIN10");
                } else {
                    EXPECT_EQ(got.get<std::int64_t>(), value);
                }
            }
        }
    }
    // "-0" is zero.
    EXPECT_EQ(json::parse(R"({"u16_value": -0})").get<session_params_t>().u16_value, 0);
}

// A name or text quoted in a message: its start in whole characters,
// escaped, and past 40 bytes its length, so that any input makes a short
// line (a 16 MiB name made a 16 MB one).
TEST(json, a_message_quotes_a_short_escaped_excerpt_of_any_text) {
    // Exactly as long as the excerpt may be, so it is quoted whole and without a length; one more
    // byte brings the cut and the length.
    std::string const a40(40, 'a');
    std::string accented = "a";  // then 30 two-byte characters: byte 40 is a second byte
    std::string accented_quoted = "\"a";
    // The text is 1 + 30 * 2 = 61 bytes. A cut at 40 would split the 20th accented character, so
    // the excerpt stops at 39 bytes: the a and 19 characters, each escaped.
    for (int i = 0; i < 30; ++i) {
        accented += "\xc3\xa9";
        accented_quoted += i < 19 ? "\\u00e9" : "";
    }
    accented_quoted += "\"... (61 bytes)";
    std::string controls_quoted = "\"";
    // The limit counts bytes of the text, not of its escaped form: 40 control bytes are kept and
    // take 240 characters in the message.
    for (int i = 0; i < 40; ++i) {
        controls_quoted += "\\u0001";
    }
    controls_quoted += "\"... (10485760 bytes)";
    struct case_t {
        char const* name;
        std::string text;
        std::string quoted;
    };
    case_t const cases[] = {
        {"40 bytes, whole", a40, "\"" + a40 + "\""},
        {"41 bytes, cut", a40 + "b", "\"" + a40 + "\"... (41 bytes)"},
        {"16 MiB", std::string(std::size_t{16} << 20, 'a'), "\"" + a40 + "\"... (16777216 bytes)"},
        {"10 Mi control bytes", std::string(std::size_t{10} << 20, '\x01'), controls_quoted},
        {"cut before a character's second byte", accented, accented_quoted},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text is used first as a member name and then as a profile name, as both
        // messages must shorten it alike.
        json member = json::object();
        member[c.text] = 1;
        EXPECT_THAT([&] { member.get<session_params_t>(); },
                    encwire_test::throws_message<vexo::parse_error_t>(
                        "json: session_params_t: unknown member " + c.quoted));
        json const profile = {{"profile", c.text}};
        EXPECT_THAT([&] { profile.get<session_params_t>(); },
                    encwire_test::throws_message<vexo::parse_error_t>(
                        "json: profile: unknown profile name " + c.quoted +
                        " (one of MAIN, MAIN10, MAIN_STILL, FORMAT_RANGE_EXTENSIONS, HIGH, "
                        "SCREEN_CONTENT, or a number)"));
    }
}

// The distance to each known name costs the product of the two lengths (a
// 16 MiB name took 6.9 s): it is measured for names of up to 64 bytes only.
TEST(json, a_suggestion_is_looked_for_only_for_short_names) {
    // Counts conversions of the known names to string_view, which stand for the comparisons made;
    // this shows that the work was skipped without timing it.
    std::size_t measured = 0;
    // A known name that counts how often it is read.
    struct counted_name_t {
        std::string_view name;
        std::size_t* reads;
        // Implicit, so nearest_hint can use these objects like plain names. The counter is reached
        // through a pointer, which lets a const object raise it.
        operator std::string_view() const {
            ++*reads;
            return name;
        }
    };
    std::vector<counted_name_t> const known = {{"opt_u32_1", &measured}, {"opt_u32_2", &measured}};
    struct case_t {
        std::string given;
        std::size_t measured;
        std::string hint;
    };
    // Both known names are one character away from opt_u32_l, and the first is suggested. At 64
    // bytes both are still read, giving 2, though neither is near enough for a hint; at 65 none is
    // read.
    case_t const cases[] = {
        {"opt_u32_l", 2, R"(; did you mean "opt_u32_1"?)"},
        {std::string(64, 'x'), 2, ""},
        {std::string(65, 'x'), 0, ""},
        {std::string(std::size_t{16} << 20, 'x'), 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given.size());
        // The counter is shared by all cases, so it starts from zero for each.
        measured = 0;
        EXPECT_EQ(vexo::json::nearest_hint(c.given, known), c.hint);
        EXPECT_EQ(measured, c.measured);
    }
}

// Writing and reading differ here: the number 7 is written without an error, but reading it back
// throws, so such an object does not survive a round trip.
TEST(json, a_profile_held_in_memory_that_is_no_profile_is_written_as_its_number) {
    session_params_t p;
    p.profile = static_cast<profile_t>(7);
    EXPECT_EQ(json(p)["profile"], 7);
    EXPECT_THROW(round_trip(p), vexo::parse_error_t);
}

}  // namespace
