/*
 * Checks the 14-byte header that goes ahead of an encoded body, and the rule by which builds of
 * different versions read each other's messages. Values of two probe types, versions 1 and 2 of
 * one message, are encoded with message_of and read back with read_as, straight or after edited
 * has changed header fields. A table of damaged or foreign messages then pins the exact error text
 * and whether it counts as a version mismatch. The last part defines a small message type of
 * arbitrary members, to show that the layout fingerprint changes with the member types.
 */
#include <vexo/message.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/probe_messages.hpp"

namespace {

using encwire_test::probe_v1_t;
using encwire_test::probe_v2_t;
using vexo::bytes_t;

// Starts from an empty buffer, so the header lies at index 0; the tests that edit header bytes by
// position rely on that.
template <class T>
bytes_t message_of(T const& value) {
    bytes_t out;
    vexo::encode_message_into(out, value);
    return out;
}

// T is the reader's version and need not be the type that wrote the message. The decoder gets a
// view of `message`, while the result is returned by value.
template <class T>
T read_as(bytes_t const& message) {
    return vexo::decode_message<T>({message.data(), message.size()});
}

TEST(message, header_is_written_byte_by_byte_ahead_of_the_body) {
    probe_v1_t value;
    value.width = 0x01020304;
    // With one byte in the blob the body has 9 bytes: 4 for width, 4 for the blob's length and the
    // byte itself. That is the 9 in the header's body length.
    value.blob = {0xAA};
    bytes_t out = {0xEE};  // appended after what the buffer holds
    vexo::encode_message_into(out, value);
    // Computed, not written out as a number, so this test pins the place and byte order of the
    // fingerprint and leaves its value open.
    std::uint32_t const fingerprint = vexo::fingerprint<probe_v1_t>();
    bytes_t const expected = {
        0xEE,
        0x57,
        0x7E,  // schema
        9,
        0,  // type
        1,
        0,  // version
        static_cast<std::uint8_t>(fingerprint),
        static_cast<std::uint8_t>(fingerprint >> 8),
        static_cast<std::uint8_t>(fingerprint >> 16),
        static_cast<std::uint8_t>(fingerprint >> 24),
        9,
        0,
        0,
        0,  // body length
        4,
        3,
        2,
        1,
        1,
        0,
        0,
        0,
        0xAA,  // the body, as vexo::encode writes it
    };
    EXPECT_EQ(out, expected);
    // Skips the 0xEE that was in the buffer before: 23 of the 24 bytes are the message.
    auto const header = vexo::read_message_header({out.data() + 1, out.size() - 1});
    EXPECT_EQ(header.schema, 0x7E57);
    EXPECT_EQ(header.type, 9);
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.fingerprint, fingerprint);
    EXPECT_EQ(header.body_size, 9u);
}

// The four pairs of writer and reader versions.
TEST(message, readers_of_either_version_read_writers_of_either_by_the_rule) {
    // Both values agree in the members they share, so a version 2 message read as version 1 can be
    // compared with old_value directly.
    probe_v1_t old_value;
    old_value.width = 3840;
    old_value.blob = {1, 2, 3};
    probe_v2_t new_value;
    new_value.width = 3840;
    new_value.blob = {1, 2, 3};
    new_value.keyint = 250;

    EXPECT_EQ(read_as<probe_v1_t>(message_of(old_value)), old_value);
    EXPECT_EQ(read_as<probe_v2_t>(message_of(new_value)), new_value);
    // Older writer: the member it did not have is absent.
    auto const from_old = read_as<probe_v2_t>(message_of(old_value));
    EXPECT_EQ(from_old.width, 3840u);
    EXPECT_EQ(from_old.blob, old_value.blob);
    EXPECT_FALSE(from_old.keyint);
    // Newer writer: the members the reader knows, the rest skipped.
    EXPECT_EQ(read_as<probe_v1_t>(message_of(new_value)), old_value);
    // An absent optional is still part of the version 2 layout, so the older reader has to skip it
    // as well.
    new_value.keyint.reset();
    EXPECT_EQ(read_as<probe_v1_t>(message_of(new_value)), old_value);
}

// Bytes of a message with the header's fields changed by `edit`.
bytes_t edited(bytes_t message, std::function<void(vexo::message_header_t&)> const& edit) {
    // `message` is a copy, so the caller's bytes stay as they were. The 14 header bytes are
    // rewritten and the body is left alone, which can make the two disagree on purpose.
    auto header = vexo::read_message_header({message.data(), message.size()});
    edit(header);
    vexo::write_message_header(message.data(), header);
    return message;
}

TEST(message, what_cannot_be_read_by_the_rule_is_a_clear_error) {
    probe_v2_t value;
    value.keyint = 7;
    // The version 2 body has 11 bytes: the 8 that an empty version 1 value has too, and 3 for the
    // keyint that is set.
    bytes_t const v2 = message_of(value);
    bytes_t const v1 = message_of(probe_v1_t());
    std::uint32_t const v1_print = vexo::fingerprint<probe_v1_t>();
    std::uint32_t const v2_print = vexo::fingerprint<probe_v2_t>();
    auto hex = [](std::uint32_t print) {
        // Room for "0x", eight digits and the terminating zero.
        char text[11];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(print));
        return std::string(text);
    };
    bytes_t v1_trailing = v1;
    v1_trailing.push_back(0);
    // Index 10 is the low byte of the body length, after 2 bytes each of schema, type and version
    // and 4 of fingerprint. It goes from 8 to 9, so the length check passes and the extra byte is
    // noticed by the decoder, at offset 8.
    v1_trailing[10] += 1;  // the body length counts the extra byte

    struct case_t {
        char const* name;
        bytes_t message;
        // Which reader gets the message. A version 1 message read as version 2 exercises the path
        // for older writers, a version 2 message read as version 1 the path for newer ones.
        bool read_as_v2;
        bool version_error;  // else a plain parse_error_t
        std::string text;
    };
    // Flipping one bit with ^= 1 is sure to give a different fingerprint. The message cut by 3
    // bytes still holds the 8 that a version 1 reader wants, and is refused all the same, because
    // the header's body length is checked against what follows. In the schema case 0x4557 is 17751
    // and the expected 0x7E57 is 32343.
    case_t const cases[] = {
        {"version 0", edited(v2, [](auto& h) { h.version = 0; }), true, true,
         "vexo: message type 9 version 0 is no version; this build reads versions 1 to 2"},
        {"the same version, another layout", edited(v2, [](auto& h) { h.fingerprint ^= 1; }), true,
         true,
         "vexo: message type 9 version 2 has the layout fingerprint " + hex(v2_print ^ 1) +
             " where this build, which reads versions 1 to 2, has " + hex(v2_print) +
             " for it: the two builds disagree on that version's members"},
        {"an older version, another layout", edited(v1, [](auto& h) { h.fingerprint ^= 1; }), true,
         true,
         "vexo: message type 9 version 1 has the layout fingerprint " + hex(v1_print ^ 1) +
             " where this build, which reads versions 1 to 2, has " + hex(v1_print) +
             " for it: the two builds disagree on that version's members"},
        {"an older version with a byte too many", v1_trailing, true, false,
         "vexo::decode: 1 byte left over after the value, at offset 8"},
        {"a newer version cut short", bytes_t(v2.begin(), v2.end() - 3), false, false,
         "vexo: a message header gives a body of 11 bytes, and 8 follow it"},
        {"another schema", edited(v1, [](auto& h) { h.schema = 0x4557; }), false, false,
         "vexo: not a message of schema 32343: its header starts with 17751"},
        {"another type", edited(v1, [](auto& h) { h.type = 1; }), false, false,
         "vexo: a message of type 1 where type 9 was expected"},
        {"shorter than a header", bytes_t(13, 0), false, false,
         "vexo: a message of 13 bytes, shorter than its 14-byte header"},
        {"a header and no body", bytes_t(v1.begin(), v1.begin() + 14), false, false,
         "vexo: a message header gives a body of 8 bytes, and 0 follow it"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = [&] {
            if (c.read_as_v2) {
                read_as<probe_v2_t>(c.message);
            } else {
                read_as<probe_v1_t>(c.message);
            }
        };
        if (c.version_error) {
            EXPECT_THAT(read,
                        testing::ThrowsMessage<vexo::version_error_t>(testing::StrEq(c.text)));
        } else {
            EXPECT_THAT(read, testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.text)));
            // The matcher above would also accept a class derived from parse_error_t, so a second
            // read makes sure that this is no version_error_t. That handler has to stand first, or
            // the more general one would take the exception before it.
            try {
                read();
            } catch (vexo::version_error_t const&) {
                ADD_FAILURE() << "a malformed message taken for a version mismatch";
            } catch (vexo::parse_error_t const&) {
            }
        }
    }
}

// A layout and its fingerprint: what changes the wire changes it; names do not.
template <class... Ts>
struct layout_t {
    // A single tuple, so that a list of types is enough to make a message type without naming
    // members.
    std::tuple<Ts...> members;
};

}  // namespace

namespace vexo {
// Tells the codec how to turn a layout_t into a tuple and back. This and the traits below are
// specializations of vexo templates, so they stand in that namespace, and ahead of the first use
// that would instantiate them.
template <class... Ts>
struct tuple_mapping_t<layout_t<Ts...>> {
    static std::tuple<Ts...> to_tuple(layout_t<Ts...> value) { return value.members; }
    static layout_t<Ts...> from_tuple(std::tuple<Ts...> t) { return {t}; }
};
// What makes layout_t a message. The numbers are the same for each list of types, so two
// fingerprints below can differ only through the members.
template <class... Ts>
struct message_traits_t<layout_t<Ts...>> {
    static constexpr std::uint16_t schema = 1;
    static constexpr std::uint16_t type = 1;
    static constexpr std::uint16_t version = 1;
    // One entry per member, giving the version that brought it in. The lambda is run at compile
    // time and sets each entry to 1, the one version there is; its loop variable hides the
    // constant of the same name.
    static constexpr std::array<std::uint16_t, sizeof...(Ts)> since = [] {
        std::array<std::uint16_t, sizeof...(Ts)> all{};
        for (auto& version : all) {
            version = 1;
        }
        return all;
    }();
};
}  // namespace vexo

namespace {

TEST(message, the_fingerprint_follows_the_layout) {
    using std::optional;
    using bytes = std::vector<std::uint8_t>;
    // constexpr forces the fingerprint to be computed by the compiler, so a change that needs run
    // time for it would not build.
    constexpr std::uint32_t base = vexo::fingerprint<layout_t<std::uint32_t, std::uint16_t>>();
    constexpr std::uint32_t others[] = {
        vexo::fingerprint<layout_t<std::uint16_t, std::uint32_t>>(),  // swapped
        vexo::fingerprint<layout_t<std::uint32_t, std::int16_t>>(),   // signedness
        vexo::fingerprint<layout_t<std::uint32_t, std::uint32_t>>(),  // width
        vexo::fingerprint<layout_t<std::uint32_t, optional<std::uint16_t>>>(),
        vexo::fingerprint<layout_t<std::uint32_t, std::uint16_t, bool>>(),        // one more
        vexo::fingerprint<layout_t<std::uint32_t>>(),                             // one fewer
        vexo::fingerprint<layout_t<std::tuple<std::uint32_t, std::uint16_t>>>(),  // nested
        vexo::fingerprint<layout_t<std::uint32_t, bytes>>(),
    };
    // Each layout is compared with the base, not with the other layouts.
    for (std::uint32_t const other : others) {
        EXPECT_NE(other, base);
    }
    // The argument asks for the layout as it was in version 1. Old and new builds recognise each
    // other by this equality, and if it breaks the test file does not compile.
    static_assert(vexo::fingerprint<probe_v2_t>(1) == vexo::fingerprint<probe_v1_t>(),
                  "version 1 of the new build is the old build's layout");
    static_assert(vexo::fingerprint<probe_v2_t>() != vexo::fingerprint<probe_v1_t>());
}

}  // namespace
