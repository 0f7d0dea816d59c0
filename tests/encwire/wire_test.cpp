// The protocol's values through the codec: the wire order pinned by golden
// bytes, round trips, and malformed input.

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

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

// The golden bytes of session_params_t, a row a member in wire order: its
// bytes at its default, and its bytes once `set` gives it a value whose
// bytes are distinct, so that a byte in the wrong place shows. A member
// added to the struct adds its row at the end.
struct golden_member_t {
    char const* name;
    bytes_t at_default;
    bytes_t when_set;
    void (*set)(session_params_t&);
};

golden_member_t const session_golden[] = {
    {"common", common_defaults, common_defaults, [](session_params_t&) {}},
    {"flag", {0}, {1}, [](session_params_t& p) { p.flag = true; }},
    {"profile",
     {1, 0, 0, 0},
     {9, 0, 0, 0},
     [](session_params_t& p) { p.profile = profile_t::SCREEN_CONTENT; }},
    {"u16_value", {30, 0}, {0x02, 0x01}, [](session_params_t& p) { p.u16_value = 0x0102; }},
    // Set to false on purpose: present, and the value's byte 0.
    {"opt_flag_1", {0}, {1, 0}, [](session_params_t& p) { p.opt_flag_1 = false; }},
    {"opt_u16_1", {0}, {1, 0x04, 0x03}, [](session_params_t& p) { p.opt_u16_1 = 0x0304; }},
    {"opt_flag_2", {0}, {1, 1}, [](session_params_t& p) { p.opt_flag_2 = true; }},
    {"opt_u16_2", {0}, {1, 0x06, 0x05}, [](session_params_t& p) { p.opt_u16_2 = 0x0506; }},
    {"opt_u16_3", {0}, {1, 0x08, 0x07}, [](session_params_t& p) { p.opt_u16_3 = 0x0708; }},
    {"opt_u16_4", {0}, {1, 0x0A, 0x09}, [](session_params_t& p) { p.opt_u16_4 = 0x090A; }},
    {"opt_u32_1",
     {0},
     {1, 0x14, 0x13, 0x12, 0x11},
     [](session_params_t& p) { p.opt_u32_1 = 0x11121314; }},
    {"opt_u32_2",
     {0},
     {1, 0x24, 0x23, 0x22, 0x21},
     [](session_params_t& p) { p.opt_u32_2 = 0x21222324; }},
    {"opt_u32_3",
     {0},
     {1, 0x34, 0x33, 0x32, 0x31},
     [](session_params_t& p) { p.opt_u32_3 = 0x31323334; }},
    {"opt_u32_4",
     {0},
     {1, 0x44, 0x43, 0x42, 0x41},
     [](session_params_t& p) { p.opt_u32_4 = 0x41424344; }},
    {"opt_u32_5",
     {0},
     {1, 0x54, 0x53, 0x52, 0x51},
     [](session_params_t& p) { p.opt_u32_5 = 0x51525354; }},
    {"opt_u32_6",
     {0},
     {1, 0x64, 0x63, 0x62, 0x61},
     [](session_params_t& p) { p.opt_u32_6 = 0x61626364; }},
};

// Every golden row's value set (the common part at its defaults).
session_params_t every_setting_with_distinct_bytes() {
    session_params_t p;
    for (auto const& row : session_golden) {
        row.set(p);
    }
    return p;
}

// The session's wire form from the rows: row `set_one`'s value set alone,
// every row's (all), or none.
constexpr std::size_t all = std::size(session_golden);
constexpr std::size_t none = all + 1;
bytes_t golden_session(std::size_t set_one) {
    bytes_t out;
    for (std::size_t i = 0; i < all; ++i) {
        bool const set = set_one == all || set_one == i;
        out = concat(out, set ? session_golden[i].when_set : session_golden[i].at_default);
    }
    return out;
}

TEST(wire, session_params_golden_rows_are_its_members) {
    std::vector<std::string> listed;
    session_params_t const value;
    vexo::for_each_member(value, [&](char const* name, auto const&) { listed.emplace_back(name); });
    std::vector<std::string> rows;
    for (auto const& row : session_golden) {
        rows.emplace_back(row.name);
    }
    EXPECT_EQ(rows, listed) << "a member without its golden row, or a row out of order";
}

TEST(wire, session_params_golden_bytes) {
    EXPECT_EQ(vexo::encode(session_params_t()), golden_session(none));
    EXPECT_EQ(vexo::decode<session_params_t>(golden_session(none)), session_params_t());
    EXPECT_EQ(vexo::encode(every_setting_with_distinct_bytes()), golden_session(all));
    EXPECT_EQ(vexo::decode<session_params_t>(golden_session(all)),
              every_setting_with_distinct_bytes());
    // Each member set alone: its bytes in its place, the others' defaults
    // around them.
    for (std::size_t i = 0; i < all; ++i) {
        SCOPED_TRACE(session_golden[i].name);
        session_params_t p;
        session_golden[i].set(p);
        EXPECT_EQ(vexo::encode(p), golden_session(i));
        EXPECT_EQ(vexo::decode<session_params_t>(golden_session(i)), p);
    }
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
// version would refuse each other. A new member means a new version, and
// its fingerprint a row here.
TEST(wire, every_version_sent_keeps_its_fingerprint) {
    struct case_t {
        char const* message;
        std::uint16_t version;
        std::uint32_t pinned;
    };
    case_t const cases[] = {
        {"session request", 1, 0x48190643},
        {"session reply", 1, 0x4d4a7193},
        {"call request", 1, 0x89782900},
        {"call reply", 1, 0xf9083851},
    };
    // Each message type's fingerprint at a version, and the version it is at.
    struct message_t {
        char const* name;
        std::uint32_t (*fingerprint)(std::uint16_t version);
        std::uint16_t latest;
    };
    message_t const messages[] = {
        {"session request", [](std::uint16_t v) { return vexo::fingerprint<session_params_t>(v); },
         vexo::message_traits_t<session_params_t>::version},
        {"session reply", [](std::uint16_t v) { return vexo::fingerprint<sample_headers_t>(v); },
         vexo::message_traits_t<sample_headers_t>::version},
        {"call request",
         [](std::uint16_t v) { return vexo::fingerprint<encwire::call_request_t>(v); },
         vexo::message_traits_t<encwire::call_request_t>::version},
        {"call reply", [](std::uint16_t v) { return vexo::fingerprint<encwire::call_reply_t>(v); },
         vexo::message_traits_t<encwire::call_reply_t>::version},
    };
    auto const named = [&](std::string const& name) -> message_t const& {
        return *std::find_if(std::begin(messages), std::end(messages),
                             [&](message_t const& m) { return name == m.name; });
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " version " + std::to_string(c.version));
        EXPECT_EQ(named(c.message).fingerprint(c.version), c.pinned);
    }
    // Every version this build writes or reads is pinned.
    for (message_t const& message : messages) {
        for (std::uint16_t version = 1; version <= message.latest; ++version) {
            bool const pinned = std::any_of(std::begin(cases), std::end(cases), [&](auto const& c) {
                return std::string(c.message) == message.name && c.version == version;
            });
            EXPECT_TRUE(pinned) << message.name << " version " << version
                                << " has no pinned fingerprint; it is 0x" << std::hex
                                << message.fingerprint(version);
        }
    }
}

// The tuple of the session's mapping, member types in order.
static_assert(
    std::is_same_v<encwire::session_params_tuple_t,
                   std::tuple<encbase::common_session_params_t, bool, profile_t, std::uint16_t,
                              std::optional<bool>, std::optional<std::uint16_t>,
                              std::optional<bool>, std::optional<std::uint16_t>,
                              std::optional<std::uint16_t>, std::optional<std::uint16_t>,
                              std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                              std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                              std::optional<std::uint32_t>, std::optional<std::uint32_t>>>);

// A load balancer holds the health frames as hex in its configuration:
// their bytes never change; nor do a call's parts around the messages it
// encloses, which peers of other builds read.
TEST(wire, fixed_frames_golden_bytes) {
    struct case_t {
        char const* name;
        void (*append)(bytes_t&);
        bytes_t pinned;
    };
    sample_headers_t one_byte;
    one_byte.header_1 = {0xAA};
    static sample_headers_t const headers = one_byte;
    bytes_t const call_id = {8, 7, 6, 5, 4, 3, 2, 1};
    // The request message: its header's layout is pinned here, its version
    // and fingerprint by the table of fingerprints, its body by the golden
    // rows, so that a member added needs no count here.
    auto const le16 = [](unsigned v) {
        return bytes_t{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    };
    auto const le32 = [&](std::uint32_t v) { return concat(le16(v & 0xffffu), le16(v >> 16)); };
    bytes_t const session = golden_session(none);
    bytes_t const request_message =
        concat(concat(concat(concat({0x45, 0x57, 1, 0},
                                    le16(vexo::message_traits_t<session_params_t>::version)),
                             le32(vexo::fingerprint<session_params_t>())),
                      le32(static_cast<std::uint32_t>(session.size()))),
               session);
    // A call request carries it after the call's header, id and deadline.
    auto const call_body = static_cast<std::uint8_t>(12 + request_message.size());
    auto const call_frame = static_cast<std::uint8_t>(14 + call_body);
    case_t const cases[] = {
        {"call request",
         [](bytes_t& out) {
             encwire::append_call_request(out, 0x0102030405060708, 250, session_params_t());
         },
         concat(concat(concat({call_frame, 0, 0, 0, 0x45, 0x57, 5, 0, 1, 0, 0x00, 0x29, 0x78, 0x89,
                               call_body, 0, 0, 0},
                              call_id),
                       {0xfa, 0, 0, 0}),
                request_message)},
        {"call reply, ok",
         [](bytes_t& out) { encwire::append_call_reply(out, 0x0102030405060708, headers); },
         concat(concat({0x32, 0, 0, 0, 0x45, 0x57, 6, 0, 1, 0, 0x51, 0x38, 0x08, 0xf9, 36, 0, 0, 0},
                       call_id),
                {0x45, 0x57, 2, 0, 1, 0,    0x93, 0x71, 0x4a, 0x4d, 14, 0, 0, 0,
                 0,    1,    0, 0, 0, 0xAA, 0,    0,    0,    0,    0,  0, 0, 0})},
        {"call reply, rejected",
         [](bytes_t& out) { encwire::append_call_rejection(out, 0x0102030405060708, "no"); },
         concat(concat({0x27, 0, 0, 0, 0x45, 0x57, 6, 0, 1, 0, 0x51, 0x38, 0x08, 0xf9, 25, 0, 0, 0},
                       call_id),
                {0x45, 0x57, 2, 0, 1, 0, 0x93, 0x71, 0x4a, 0x4d, 3, 0, 0, 0, 1, 'n', 'o'})},
        {"session request", [](bytes_t& out) { encwire::append_request(out, session_params_t()); },
         concat(le32(static_cast<std::uint32_t>(request_message.size())), request_message)},
        {"request",
         [](bytes_t& out) { encwire::append_health_request(out); },
         {0x0e, 0, 0, 0, 0x45, 0x57, 3, 0, 1, 0, 0x91, 0xd9, 0x8c, 0xdf, 0, 0, 0, 0}},
        {"serving",
         [](bytes_t& out) { encwire::append_health_reply(out, encwire::health_status_t::serving); },
         {0x0f, 0, 0, 0, 0x45, 0x57, 4, 0, 1, 0, 0x05, 0x33, 0xef, 0x0d, 1, 0, 0, 0, 1}},
        {"draining",
         [](bytes_t&
                out) { encwire::append_health_reply(out, encwire::health_status_t::draining); },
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
