// encbase on its own: the common session parameters' defaults, equality,
// mapping, wire form, JSON and text, as a codec other than encwire's sees
// them.

#include <encbase/common_session_params.hpp>
#include <encbase/json.hpp>
#include <encbase/ostream.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

namespace {

using encbase::common_session_params_t;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

// The largest values the 16-bit and 32-bit members can hold, 65535 and 4294967295. A conversion
// that went through a narrower or signed type would change them, so they test the full range.
constexpr auto u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();

// Every member here differs from its default, so a conversion that drops one leaves the default
// behind and fails the comparison. Neighbours of the same width also differ from each other, for
// example timescale 4294967295 against bitrate 0, so swapping two of them shows as well.
common_session_params_t extremes() {
    common_session_params_t p;
    p.timescale = u32_max;
    p.bitrate = 0;
    p.width = u16_max;
    p.height = 0;
    p.frame_rate_num = 60000;
    p.frame_rate_den = 1001;
    return p;
}

TEST(common_session_params, defaults_are_a_1080p30_session) {
    // A const object without an initializer compiles only while the type gives its members values
    // by itself, so this line also guards against an uninitialized member.
    common_session_params_t const p;
    EXPECT_EQ(p.timescale, 90000U);
    EXPECT_EQ(p.bitrate, 5'000'000U);
    EXPECT_EQ(p.width, 1920U);
    EXPECT_EQ(p.height, 1080U);
    EXPECT_EQ(p.frame_rate_num, 30U);
    EXPECT_EQ(p.frame_rate_den, 1U);
}

// Each member changed alone makes the values differ, both ways round.
TEST(common_session_params, equality_sees_every_member) {
    // Each new value must differ from that member's default, such as frame_rate_den 2 against 1,
    // or the loop below would compare two equal objects. A new member needs its own row here.
    std::vector<std::pair<char const*, std::function<void(common_session_params_t&)>>> const
        changes = {
            {"timescale", [](common_session_params_t& p) { p.timescale = 1000; }},
            {"bitrate", [](common_session_params_t& p) { p.bitrate = 1; }},
            {"width", [](common_session_params_t& p) { p.width = 64; }},
            {"height", [](common_session_params_t& p) { p.height = 48; }},
            {"frame_rate_num", [](common_session_params_t& p) { p.frame_rate_num = 25; }},
            {"frame_rate_den", [](common_session_params_t& p) { p.frame_rate_den = 2; }},
        };
    for (auto const& [name, change] : changes) {
        SCOPED_TRACE(name);
        common_session_params_t changed;
        change(changed);
        EXPECT_FALSE(changed == common_session_params_t());
        EXPECT_TRUE(changed != common_session_params_t());
        EXPECT_FALSE(common_session_params_t() == changed);
    }
    // Two separate calls give two distinct objects, so equality has to come from the values and
    // not from a shared address.
    EXPECT_TRUE(extremes() == extremes());
    EXPECT_FALSE(extremes() != extremes());
}

// The wire form: six little-endian integers in declaration order, 20 bytes.
TEST(common_session_params, wire_form_is_its_members_in_order) {
    // The widths add up as 4 + 4 + 2 + 2 + 4 + 4. The low byte comes first: 60000 is 0xea60 and so
    // starts 0x60, 0xea, and 1001 is 0x03e9 and so starts 0xe9, 0x03.
    std::vector<std::uint8_t> const expected = {
        0xff, 0xff, 0xff, 0xff,  // timescale
        0x00, 0x00, 0x00, 0x00,  // bitrate
        0xff, 0xff,              // width
        0x00, 0x00,              // height
        0x60, 0xea, 0x00, 0x00,  // frame_rate_num 60000
        0xe9, 0x03, 0x00, 0x00,  // frame_rate_den 1001
    };
    EXPECT_EQ(vexo::encode(extremes()), expected);
    // Decoding starts from the handwritten bytes, not from encode's output, so the same mistake in
    // both directions can't cancel out.
    EXPECT_EQ(vexo::decode<common_session_params_t>(expected.data(), expected.size()), extremes());
}

// Every cut of the 20 bytes is refused with the codec's error, never read as
// a shorter value.
TEST(common_session_params, a_cut_wire_form_is_refused) {
    auto const bytes = vexo::encode(extremes());
    // Sizes run from 0 to 19. The buffer behind the pointer still holds all 20 bytes, so a decoder
    // that ignored the size would succeed and fail the test.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_THROW(vexo::decode<common_session_params_t>(bytes.data(), size),
                     vexo::parse_error_t);
    }
}

TEST(common_session_params, json_round_trips_and_keeps_member_order) {
    // ordered_json keeps insertion order, while plain nlohmann::json sorts its keys and would hide
    // the order this test checks.
    nlohmann::ordered_json const j = extremes();
    EXPECT_EQ(j.dump(), R"({"timescale":4294967295,"bitrate":0,"width":65535,"height":0,)"
                        R"("frame_rate_num":60000,"frame_rate_den":1001})");
    EXPECT_EQ(j.get<common_session_params_t>(), extremes());
    // An absent member isn't an error: it keeps its default, so an empty object gives a default
    // session.
    EXPECT_EQ(nlohmann::json::parse("{}").get<common_session_params_t>(),
              common_session_params_t());
}

TEST(common_session_params, json_input_is_strict) {
    struct bad_t {
        char const* json;
        char const* message;
    };
    // Each input has one bad member and omits the rest, so the message can come only from that
    // one. -1 and 4294967296 lie just outside their ranges; 70000 cut to 16 bits would silently
    // become 4464.
    std::vector<bad_t> const cases = {
        {R"({"depth": 8})", R"(json: common_session_params_t: unknown member "depth")"},
        {R"({"width": 70000})", "json: width: 70000 is out of range (0 to 65535)"},
        {R"({"height": -1})", "json: height: -1 is out of range (0 to 65535)"},
        {R"({"bitrate": 4294967296})",
         "json: bitrate: 4294967296 is out of range (0 to 4294967295)"},
    };
    for (auto const& bad : cases) {
        SCOPED_TRACE(bad.json);
        auto const j = nlohmann::json::parse(bad.json);
        EXPECT_THAT([&] { static_cast<void>(j.get<common_session_params_t>()); },
                    ThrowsMessage<vexo::parse_error_t>(StrEq(bad.message)));
    }
    // A wrong type names the member too.
    auto const wrong = nlohmann::json::parse(R"({"timescale": "fast"})");
    // Only the member's name is required here, which leaves the rest of the wrong-type message
    // free to change.
    EXPECT_THAT([&] { static_cast<void>(wrong.get<common_session_params_t>()); },
                ThrowsMessage<vexo::parse_error_t>(HasSubstr("timescale")));
}

TEST(common_session_params, text_form_for_logs) {
    std::ostringstream out;
    out << extremes();
    // The frame rate stays a fraction, since 60000/1001 has no exact decimal form.
    EXPECT_EQ(out.str(), "{timescale 4294967295, bitrate 0, 65535x0, 60000/1001 fps}");
}

}  // namespace
