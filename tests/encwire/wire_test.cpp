// The protocol's values through the codec: the wire order pinned by golden
// bytes, round trips, and malformed input.

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/bytes.hpp>
#include <vexo/codec.hpp>
#include <vexo/message.hpp>

#include "support/profiles.hpp"

namespace {

using encwire::profile_t;
using encwire::sample_headers_t;
using encwire::session_params_t;
using vexo::bytes_t;

// The common part as encbase writes it: timescale, bitrate, width, height,
// frame rate numerator and denominator, for its defaults.
bytes_t const common_defaults = {0x90, 0x5F, 0x01, 0x00, 0x40, 0x4B, 0x4C, 0x00, 0x80, 0x07,
                                 0x38, 0x04, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
std::size_t const profile_offset = common_defaults.size() + 1;

bytes_t concat(bytes_t a, bytes_t const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every setting set (the common part at its defaults), each byte distinct, so
// that a byte in the wrong place shows in the golden bytes.
session_params_t every_setting_with_distinct_bytes() {
    session_params_t p;
    p.flag = true;
    p.profile = profile_t::SCREEN_CONTENT;
    p.u16_value = 0x0102;
    p.opt_flag_1 = false;
    p.opt_u16_1 = 0x0304;
    p.opt_flag_2 = true;
    p.opt_u16_2 = 0x0506;
    p.opt_u16_3 = 0x0708;
    p.opt_u16_4 = 0x090A;
    p.opt_u32_1 = 0x11121314;
    p.opt_u32_2 = 0x21222324;
    p.opt_u32_3 = 0x31323334;
    p.opt_u32_4 = 0x41424344;
    p.opt_u32_5 = 0x51525354;
    p.opt_u32_6 = 0x61626364;
    return p;
}

TEST(wire, session_params_golden_bytes) {
    bytes_t const default_settings = {
        0,                                    // flag
        1,  0, 0, 0,                          // profile MAIN
        30, 0,                                // u16_value
        0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // twelve empty optionals
    };
    bytes_t const defaults = concat(common_defaults, default_settings);
    EXPECT_EQ(vexo::encode(session_params_t()), defaults);
    EXPECT_EQ(vexo::decode<session_params_t>(defaults), session_params_t());

    bytes_t const full_settings = {
        1,                             // flag
        9,    0,    0,    0,           // profile SCREEN_CONTENT
        0x02, 0x01,                    // u16_value
        1,    0,                       // opt_flag_1, set to false
        1,    0x04, 0x03,              // opt_u16_1
        1,    1,                       // opt_flag_2
        1,    0x06, 0x05,              // opt_u16_2
        1,    0x08, 0x07,              // opt_u16_3
        1,    0x0A, 0x09,              // opt_u16_4
        1,    0x14, 0x13, 0x12, 0x11,  // opt_u32_1
        1,    0x24, 0x23, 0x22, 0x21,  // opt_u32_2
        1,    0x34, 0x33, 0x32, 0x31,  // opt_u32_3
        1,    0x44, 0x43, 0x42, 0x41,  // opt_u32_4
        1,    0x54, 0x53, 0x52, 0x51,  // opt_u32_5
        1,    0x64, 0x63, 0x62, 0x61,  // opt_u32_6
    };
    bytes_t const full = concat(common_defaults, full_settings);
    EXPECT_EQ(vexo::encode(every_setting_with_distinct_bytes()), full);
    EXPECT_EQ(vexo::decode<session_params_t>(full), every_setting_with_distinct_bytes());
}

TEST(wire, sample_headers_golden_bytes) {
    sample_headers_t h;
    h.header_1 = {0xAA};
    h.header_3 = {0xBB, 0xCC};
    bytes_t const expected = {1, 0, 0, 0, 0xAA, 0, 0, 0, 0, 2, 0, 0, 0, 0xBB, 0xCC};
    EXPECT_EQ(vexo::encode(h), expected);
    EXPECT_EQ(vexo::decode<sample_headers_t>(expected), h);
}

// Each version of a message that was ever sent keeps its layout: a change
// to the members of a version moves its fingerprint, and peers at that
// version would refuse each other. A new member means a new version.
TEST(wire, every_version_sent_keeps_its_fingerprint) {
    struct case_t {
        char const* name;
        std::uint32_t fingerprint;
        std::uint32_t pinned;
    };
    case_t const cases[] = {
        {"session request version 1", vexo::fingerprint<session_params_t>(1), 0x48190643},
        {"session reply version 1", vexo::fingerprint<sample_headers_t>(1), 0x4d4a7193},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fingerprint, c.pinned);
    }
}

// A load balancer holds the health frames as hex in its configuration:
// their bytes never change.
TEST(wire, health_frames_golden_bytes) {
    struct case_t {
        char const* name;
        void (*append)(bytes_t&);
        bytes_t pinned;
    };
    case_t const cases[] = {
        {"request",
         [](bytes_t& out) { encwire::append_health_request(out); },
         {0x0e, 0, 0, 0, 0x45, 0x57, 3, 0, 1, 0, 0x91, 0xd9, 0x8c, 0xdf, 0, 0, 0, 0}},
        {"serving",
         [](bytes_t& out) { encwire::append_health_reply(out, encwire::health_status_t::serving); },
         {0x0f, 0, 0, 0, 0x45, 0x57, 4, 0, 1, 0, 0x05, 0x33, 0xef, 0x0d, 1, 0, 0, 0, 1}},
        {"draining",
         [](bytes_t& out) {
             encwire::append_health_reply(out, encwire::health_status_t::draining);
         },
         {0x0f, 0, 0, 0, 0x45, 0x57, 4, 0, 1, 0, 0x05, 0x33, 0xef, 0x0d, 1, 0, 0, 0, 2}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t out = {0xEE};  // appended after what is there
        c.append(out);
        EXPECT_EQ(out, concat({0xEE}, c.pinned));
    }
}

TEST(wire, session_params_round_trip) {
    for (session_params_t const& p : {session_params_t(), every_setting_with_distinct_bytes()}) {
        SCOPED_TRACE(testing::PrintToString(vexo::encode(p)));
        EXPECT_EQ(vexo::decode<session_params_t>(vexo::encode(p)), p);
    }
}

TEST(wire, sample_headers_round_trip) {
    for (std::size_t size : {0u, 1u, 300u, 70000u}) {
        SCOPED_TRACE(size);
        sample_headers_t h;
        h.header_1.assign(size, 0x11);
        h.header_2.assign(size / 2, 0x22);
        h.header_3.assign(size, 0x33);
        sample_headers_t const copy = h;
        EXPECT_EQ(vexo::decode<sample_headers_t>(vexo::encode(h)), copy);
        EXPECT_EQ(vexo::decode<sample_headers_t>(vexo::encode(std::move(h))), copy);
    }
}

template <class T>
void expect_every_truncation_and_extension_rejected(bytes_t const& valid) {
    for (std::size_t size = 0; size < valid.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_THROW(vexo::decode<T>(valid.data(), size), vexo::parse_error_t);
    }
    bytes_t longer = valid;
    longer.push_back(0);
    EXPECT_THROW(vexo::decode<T>(longer), vexo::parse_error_t);
}

TEST(wire, every_truncation_and_a_trailing_byte_are_rejected) {
    expect_every_truncation_and_extension_rejected<session_params_t>(
        vexo::encode(every_setting_with_distinct_bytes()));
    expect_every_truncation_and_extension_rejected<session_params_t>(
        vexo::encode(session_params_t()));
    sample_headers_t h;
    h.header_1 = {1, 2};
    h.header_2 = {3};
    h.header_3 = {4, 5, 6};
    expect_every_truncation_and_extension_rejected<sample_headers_t>(vexo::encode(h));
}

TEST(wire, a_profile_that_is_no_profile_fails_the_read_with_its_message) {
    for (auto const& c : encwire_test::non_profiles) {
        SCOPED_TRACE(c.digits);
        bytes_t bytes = vexo::encode(every_setting_with_distinct_bytes());
        auto const bits = static_cast<std::uint32_t>(c.value);
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[profile_offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        EXPECT_THAT([&] { vexo::decode<session_params_t>(bytes); },
                    testing::ThrowsMessage<vexo::parse_error_t>(
                        testing::StrEq(std::string("bad encwire::profile_t value ") + c.digits)));
    }
}

TEST(wire, a_profile_held_in_memory_is_written_as_it_is) {
    session_params_t p;
    p.profile = static_cast<profile_t>(7);
    bytes_t const bytes = vexo::encode(p);
    EXPECT_EQ(bytes[profile_offset], 7);
}

}  // namespace
