/*
 * Tests the vexo codec by its exact bytes, its exact error messages and its number of allocations.
 * The sample types reach the codec through specializations in namespace vexo, some with
 * hand-written tuples and some with member lists, and these must stand before the tests that use
 * them. The to_tuple functions of the point and listed mappings raise thread-local counters, which
 * a test sets to zero before encoding and compares afterwards. Allocation counters are likewise
 * created after the inputs are built, so that only the measured calls count.
 */
#include <vexo/bytes.hpp>
#include <vexo/codec.hpp>
#include <vexo/members.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/alloc_control.hpp"

namespace {

using vexo::bytes_t;

enum class color_t : int { red = 1, green = 2 };

// Takes 5 bytes encoded without a label and 7 with one: four for x, one for presence, two for the
// label.
struct point_t {
    std::int32_t x = 0;
    std::optional<std::uint16_t> label;
    bool operator==(point_t const& other) const { return x == other.x && label == other.label; }
};

struct line_t {
    point_t from;
    point_t to;
    // Zero is not a valid color: from_underlying rejects it, so a default of 0 would encode to
    // bytes that do not decode.
    color_t color = color_t::red;
    bool operator==(line_t const& other) const {
        return from == other.from && to == other.to && color == other.color;
    }
};

// Mapped through member lists: the writer reads them in place. `tag` is
// of fixed size, `record` holds byte strings and a listed part, `marked`
// an unlisted part of variable size (point_t), which the writer converts.
struct tag_t {
    std::uint16_t id = 0;
    std::optional<std::uint32_t> size;
    bool operator==(tag_t const& other) const { return id == other.id && size == other.size; }
};

struct record_t {
    std::uint8_t kind = 0;
    bytes_t body;
    tag_t tag;
    // Absent and empty differ on the wire: an absent trailer is the single byte 0, an empty one is
    // 1 followed by a length of four zero bytes.
    std::optional<bytes_t> trailer;
    bool operator==(record_t const& other) const {
        return kind == other.kind && body == other.body && tag == other.tag &&
               trailer == other.trailer;
    }
};

struct marked_t {
    point_t at;
    std::uint32_t mark = 0;
    bool operator==(marked_t const& other) const { return at == other.at && mark == other.mark; }
};

}  // namespace

namespace vexo {

// Counts to_tuple's calls on the listed types.
thread_local int listed_conversions = 0;

template <>
struct member_list_t<tag_t> {
    [[maybe_unused]] static constexpr char const* name = "tag_t";
    // The order of the list is the order on the wire, so id comes before size whatever the
    // struct's layout; reordering entries changes the encoding.
    static constexpr auto members =
        std::make_tuple(member("id", &tag_t::id), member("size", &tag_t::size));
};
template <>
struct member_list_t<record_t> {
    [[maybe_unused]] static constexpr char const* name = "record_t";
    static constexpr auto members =
        std::make_tuple(member("kind", &record_t::kind), member("body", &record_t::body),
                        member("tag", &record_t::tag), member("trailer", &record_t::trailer));
};
template <>
struct member_list_t<marked_t> {
    [[maybe_unused]] static constexpr char const* name = "marked_t";
    static constexpr auto members =
        std::make_tuple(member("at", &marked_t::at), member("mark", &marked_t::mark));
};

// Shared base for the listed types. Only to_tuple counts, so decoding, which goes through
// from_tuple, leaves listed_conversions alone, and a count of zero after encoding shows that no
// tuple was built.
template <class T>
struct listed_mapping_t {
    static member_types_t<T> to_tuple(T value) {
        ++listed_conversions;
        return members_to_tuple(value);
    }
    static T from_tuple(member_types_t<T> t) { return members_from_tuple<T>(std::move(t)); }
};
template <>
struct tuple_mapping_t<tag_t> : listed_mapping_t<tag_t> {};
template <>
struct tuple_mapping_t<record_t> : listed_mapping_t<record_t> {};
template <>
struct tuple_mapping_t<marked_t> : listed_mapping_t<marked_t> {};

template <>
struct enum_mapping_t<color_t> {
    // Checks the raw value before the cast, so that a decoded color_t is always one of the two
    // enumerators: 1 and 2 pass, 0 and 3 throw. The exception leaves decode with this text
    // unchanged.
    static color_t from_underlying(int value) {
        if (value != 1 && value != 2) {
            throw parse_error_t("bad color " + std::to_string(value));
        }
        return static_cast<color_t>(value);
    }
};

// Counts conversions, so that a test can see each value converted once.
thread_local int point_conversions = 0;

// x, label
template <>
struct tuple_mapping_t<point_t> {
    static std::tuple<std::int32_t, std::optional<std::uint16_t>> to_tuple(point_t p) {
        ++point_conversions;
        return {p.x, p.label};
    }
    // Fills the aggregate by position, so the tuple's order must match both to_tuple and the order
    // of point_t's fields.
    static point_t from_tuple(std::tuple<std::int32_t, std::optional<std::uint16_t>> t) {
        return {std::get<0>(t), std::get<1>(t)};
    }
};

// from, to, color: a mapped type nesting mapped types
template <>
struct tuple_mapping_t<line_t> {
    // The points stay point_t in the tuple rather than being flattened here; the codec then
    // applies their own mapping, which is what point_conversions observes.
    static std::tuple<point_t, point_t, color_t> to_tuple(line_t l) {
        return {l.from, l.to, l.color};
    }
    static line_t from_tuple(std::tuple<point_t, point_t, color_t> t) {
        return {std::get<0>(t), std::get<1>(t), std::get<2>(t)};
    }
};

}  // namespace vexo

namespace {

// Checks both directions against the same literal bytes. A round trip alone would miss a format
// change made alike in encoder and decoder.
template <class T>
void expect_encoding(T const& value, bytes_t const& expected) {
    EXPECT_EQ(vexo::encode(value), expected);
    EXPECT_EQ(vexo::decode<T>(expected), value);
}

TEST(codec, encodes_each_form_as_documented) {
    expect_encoding(false, {0});
    expect_encoding(true, {1});
    expect_encoding(std::uint8_t{0xAB}, {0xAB});
    // Integers are little-endian: 0x1234 gives 0x34, then 0x12.
    expect_encoding(std::uint16_t{0x1234}, {0x34, 0x12});
    expect_encoding(std::uint32_t{0x12345678}, {0x78, 0x56, 0x34, 0x12});
    expect_encoding(std::uint64_t{0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1});
    // Negative numbers are two's complement: -2 is 0xFFFFFFFE, lowest byte first.
    expect_encoding(std::int32_t{-2}, {0xFE, 0xFF, 0xFF, 0xFF});
    expect_encoding(std::numeric_limits<std::int64_t>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80});
    expect_encoding(color_t::green, {2, 0, 0, 0});
    expect_encoding(std::optional<std::uint16_t>(), {0});
    // A present zero keeps its presence byte and its two value bytes, so it stays distinct from
    // the absent value above, which is one byte.
    expect_encoding(std::optional<std::uint16_t>(0), {1, 0, 0});
    expect_encoding(std::optional<bool>(false), {1, 0});
    expect_encoding(bytes_t(), {0, 0, 0, 0});
    // A byte string is its length in four little-endian bytes, then its contents.
    expect_encoding(bytes_t{9, 8, 7}, {3, 0, 0, 0, 9, 8, 7});
    expect_encoding(std::tuple<>(), {});
    // Elements follow each other without padding or a count: 1 for true, 1 0 for the integer, 1 0
    // 0 0 for the length, then 5.
    expect_encoding(std::make_tuple(true, std::uint16_t{1}, bytes_t{5}), {1, 1, 0, 1, 0, 0, 0, 5});
    // Sixteen bytes: from is -1, presence 1 and label 7 0; to is 2 0 0 0 and presence 0; the color
    // is 2 0 0 0.
    expect_encoding(line_t{{-1, 7}, {2, std::nullopt}, color_t::green},
                    {0xFF, 0xFF, 0xFF, 0xFF, 1, 7, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0});
}

TEST(codec, decodes_from_a_pointer_and_size) {
    std::uint8_t const bytes[] = {0x34, 0x12, 0xFF};
    // The size must stop before 0xFF, since a byte left over after the value is an error.
    EXPECT_EQ(vexo::decode<std::uint16_t>(bytes, 2), 0x1234);
    // An empty tuple reads no bytes, so a null pointer with size 0 is accepted.
    EXPECT_EQ(vexo::decode<std::tuple<>>(nullptr, 0), std::tuple<>());
}

TEST(codec, rejects_malformed_input_naming_the_fault_and_offset) {
    struct case_t {
        char const* what;
        // Holds the call unrun, so that the matcher below can invoke it and catch what it throws.
        std::function<void()> decode;
        char const* message;
    };
    using pair_t = std::tuple<std::uint16_t, bool>;
    case_t const cases[] = {
        {"empty", [] { vexo::decode<std::uint32_t>(bytes_t{}); },
         "vexo::decode: truncated input at offset 0: needs 4 bytes, 0 bytes left"},
        {"short integer", [] { vexo::decode<pair_t>(bytes_t{1}); },
         "vexo::decode: truncated input at offset 0: needs 2 bytes, 1 byte left"},
        {"missing bool",
         [] {
             // The integer uses both bytes, so the bool is missing at offset 2, not at the start
             // of the tuple.
             vexo::decode<pair_t>(bytes_t{1, 0});
         },
         "vexo::decode: truncated input at offset 2: needs 1 byte, 0 bytes left"},
        {"bool of 2",
         [] {
             vexo::decode<pair_t>(bytes_t{1, 0, 2});
         },
         "vexo::decode: bool byte at offset 2 is 2, not 0 or 1"},
        {"presence of 255",
         [] {
             vexo::decode<std::optional<bool>>(bytes_t{255, 1});
         },
         "vexo::decode: optional's presence byte at offset 0 is 255, not 0 or 1"},
        {"length past the end",
         [] {
             // The offset is that of the length field, while the bytes left are counted after it:
             // 7 - 4 = 3.
             vexo::decode<bytes_t>(bytes_t{4, 0, 0, 0, 1, 2, 3});
         },
         "vexo::decode: byte string length 4 at offset 0 exceeds the 3 bytes left"},
        {"huge length",
         [] {
             // The largest 32-bit length. Added to the 4 bytes already read it would wrap to 3 in
             // 32-bit arithmetic and seem to fit.
             vexo::decode<bytes_t>(bytes_t{0xFF, 0xFF, 0xFF, 0xFF});
         },
         "vexo::decode: byte string length 4294967295 at offset 0 exceeds the 0 bytes left"},
        {"left over",
         [] {
             vexo::decode<std::uint16_t>(bytes_t{1, 2, 3});
         },
         "vexo::decode: 1 byte left over after the value, at offset 2"},
        {"enumeration rejected",
         [] {
             vexo::decode<color_t>(bytes_t{3, 0, 0, 0});
         },
         "bad color 3"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(c.decode,
                    testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.message)));
    }
}

TEST(codec, checks_a_length_before_allocating) {
    // A 1 GiB length with 16 bytes behind it.
    bytes_t input = {0, 0, 0, 0x40};
    // Four length bytes plus 16 of content. The length reads as 0x40000000, far more than remains.
    input.resize(20, 0xEE);
    encwire_test::alloc_counter_t counter;
    EXPECT_THROW(vexo::decode<bytes_t>(input), vexo::parse_error_t);
    EXPECT_LT(counter.largest(), 200u);  // the message, nothing of the claimed size
}

TEST(codec, decoding_allocates_no_more_than_the_input_holds) {
    bytes_t const payload(4096, 0x5A);
    bytes_t const input = vexo::encode(std::make_tuple(payload, payload));
    encwire_test::alloc_counter_t counter;
    auto const decoded = vexo::decode<std::tuple<bytes_t, bytes_t>>(input);
    // One allocation for each decoded string; the tuple itself needs none.
    EXPECT_EQ(counter.allocations(), 2u);
    EXPECT_LE(counter.largest(), input.size());
    EXPECT_EQ(std::get<1>(decoded), payload);
}

TEST(codec, encoding_allocates_its_output_once_at_its_exact_size) {
    bytes_t const payload(100000, 1);
    auto const value = std::make_tuple(payload, std::optional<std::uint32_t>(5), payload);
    encwire_test::alloc_counter_t counter;
    bytes_t const out = vexo::encode(value);
    EXPECT_EQ(counter.allocations(), 1u);
    EXPECT_EQ(counter.largest(), out.size());
    // Two strings with 4-byte lengths, and 5 bytes for the present optional: one for presence,
    // four for its value. That makes 200013.
    EXPECT_EQ(out.size(), 4 + 100000 + 5 + 4 + 100000);
    EXPECT_EQ(out.capacity(), out.size());
}

TEST(codec, a_nested_mapped_value_is_converted_once) {
    line_t const line{{1, 2}, {3, std::nullopt}, color_t::red};
    // The counter keeps its value between tests on the same thread, so it has to be cleared here.
    vexo::point_conversions = 0;
    bytes_t const out = vexo::encode(line);
    EXPECT_EQ(vexo::point_conversions, 2);  // from and to, once each
    EXPECT_EQ(vexo::decode<line_t>(out), line);
}

// A listed value is written from where it is, never copied into its
// tuple, in exactly the bytes its tuple has; it is read back through
// from_tuple. An unlisted part of variable size inside one is converted.
TEST(codec, a_listed_value_is_written_in_place_as_its_tuple) {
    record_t const record{7, {1, 2, 3}, {9, 400}, bytes_t{5}};
    marked_t const marked{{-1, 7}, 3};
    // decltype(value) is a const reference, so it is decayed to name the type that the mapping is
    // specialized for.
    auto tuple_of = [](auto const& value) {
        return vexo::tuple_mapping_t<std::decay_t<decltype(value)>>::to_tuple(value);
    };
    // `plain`: the same value with its listed parts replaced by their tuples.
    auto check = [](auto const& value, auto const& plain, int conversions) {
        // Encoded before the reset, because plain may still hold listed parts whose conversions
        // must not enter the count.
        bytes_t const expected = vexo::encode(plain);
        vexo::listed_conversions = 0;
        bytes_t const out = vexo::encode(value);
        EXPECT_EQ(vexo::encoded_size(value), out.size());
        // Starts with one byte in place, so that encode_into is seen to append; the comparison
        // below skips that byte.
        bytes_t appended = {0xAA};
        vexo::encode_into(appended, value);
        // Covers the three calls above together, encode, encoded_size and encode_into, so a type
        // converted once per call is expected to give 3.
        EXPECT_EQ(vexo::listed_conversions, conversions);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(bytes_t(appended.begin() + 1, appended.end()), expected);
        EXPECT_EQ(vexo::decode<std::decay_t<decltype(value)>>(out), value);
    };
    tag_t const tag{1, 70000};
    check(tag_t{1, std::nullopt}, std::make_tuple(std::uint16_t{1}, std::optional<std::uint32_t>()),
          0);
    check(tag, tuple_of(tag), 0);
    check(record, std::make_tuple(record.kind, record.body, tuple_of(record.tag), record.trailer),
          0);
    check(record_t{},
          std::make_tuple(std::uint8_t{0}, bytes_t(), tuple_of(tag_t{}), std::optional<bytes_t>()),
          0);
    check(std::make_tuple(std::optional<record_t>(record), tag),
          std::make_tuple(std::optional<record_t>(record), tuple_of(tag)), 0);
    // Sized, appended and written: each converts it once.
    check(marked, std::make_tuple(marked.at, marked.mark), 3);
    // A moved value that owns storage is moved into its tuple, so that
    // encoding it releases that storage.
    record_t moved = record;
    vexo::listed_conversions = 0;
    // The rvalue takes the converting path, hence one conversion where the const record above
    // needed none; moved is not read afterwards.
    bytes_t const out = vexo::encode(std::move(moved));
    EXPECT_EQ(vexo::listed_conversions, 1);
    EXPECT_EQ(out, vexo::encode(record));
    // 400 is 0x190, written as 0x90 0x01 0 0 after the presence byte 1. The bytes before it are
    // kind 7, the body with its length 3, and id 9 0.
    EXPECT_EQ(vexo::encode(record),
              (bytes_t{7, 3, 0, 0, 0, 1, 2, 3, 9, 0, 1, 0x90, 0x01, 0, 0, 1, 1, 0, 0, 0, 5}));
}

TEST(codec, a_listed_value_with_byte_strings_is_encoded_in_one_allocation) {
    record_t const record{7, bytes_t(1000, 1), {9, 400}, bytes_t(10, 2)};
    encwire_test::alloc_counter_t counter;
    bytes_t const out = vexo::encode(record);
    EXPECT_EQ(counter.allocations(), 1u);
    EXPECT_EQ(out.capacity(), out.size());
}

// Up to 256 bytes at most, a value without byte strings is stored on the
// stack and copied once; past that it is sized first. Either way one
// allocation of exactly its size.
TEST(codec, a_value_of_bounded_size_is_encoded_in_one_allocation_of_its_size) {
    using eight_t = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                               std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    auto check = [](auto const& value, std::size_t size) {
        encwire_test::alloc_counter_t counter;
        bytes_t const out = vexo::encode(value);
        EXPECT_EQ(counter.allocations(), 1u);
        EXPECT_EQ(out.size(), size);
        EXPECT_EQ(out.capacity(), size);
        EXPECT_EQ(vexo::decode<std::decay_t<decltype(value)>>(out), value);
    };
    // The absent optional takes 1 byte and the present bool 2, so the output is 3 bytes although
    // the type can need 7.
    check(std::make_tuple(std::optional<std::uint32_t>(), std::optional<bool>(true)), 3);
    check(tag_t{1, 2}, 7);
    eight_t const eight{1, 2, 3, 4, 5, 6, 7, 8};
    // Four tuples of 64 bytes each land exactly on the 256-byte bound.
    check(std::make_tuple(eight, eight, eight, eight), 256);
    // The optional adds a presence byte and a value byte, which puts the type's maximum at 258,
    // just past the bound.
    check(std::make_tuple(eight, eight, eight, eight, std::optional<std::uint8_t>(1)), 258);
}

TEST(codec, encoded_size_and_encode_into_agree_with_encode) {
    bytes_t const prefix = {0xAA, 0xBB};
    auto check = [&](auto const& value) {
        bytes_t const alone = vexo::encode(value);
        EXPECT_EQ(vexo::encoded_size(value), alone.size());
        bytes_t out = prefix;
        // Makes room for prefix and value before counting starts, so that any allocation counted
        // comes from encode_into itself, be it growth or a temporary buffer.
        out.reserve(prefix.size() + alone.size());
        encwire_test::alloc_counter_t counter;
        vexo::encode_into(out, value);
        EXPECT_EQ(counter.allocations(), 0u) << "room was reserved";
        EXPECT_EQ(bytes_t(out.begin(), out.begin() + 2), prefix);
        EXPECT_EQ(bytes_t(out.begin() + 2, out.end()), alone);
    };
    check(std::uint16_t{7});
    check(std::optional<std::uint32_t>());
    check(std::optional<std::uint32_t>(9));
    check(bytes_t{1, 2, 3});
    check(std::make_tuple(true, bytes_t(300, 4), std::optional<bool>(false)));
    check(line_t{{-1, 7}, {2, std::nullopt}, color_t::green});
}

TEST(codec, a_truncation_inside_a_run_of_fixed_fields_names_the_field) {
    // Fields at offsets 0 (4 bytes), 4 (2), 6 (1), 7 (presence), 8 (4), 12 (1):
    // read in runs, but a short input must still name the field it ends in.
    using value_t =
        std::tuple<std::uint32_t, std::uint16_t, bool, std::optional<std::uint32_t>, std::uint8_t>;
    bytes_t const whole = vexo::encode(value_t{1, 2, true, 3, 4});
    ASSERT_EQ(whole.size(), 13u);
    struct field_t {
        std::size_t offset;
        std::size_t size;
    };
    // The optional appears as two fields, presence and value, because each can be the one cut
    // short.
    field_t const fields[] = {{0, 4}, {4, 2}, {6, 1}, {7, 1}, {8, 4}, {12, 1}};
    // Stops before the full 13 bytes, so every length cuts some field and the search below always
    // finds one.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "input of " << length << " bytes");
        field_t field{};
        for (auto const& f : fields) {
            // The first field ending beyond the input is the one to be named. With 5 bytes, the
            // field at 0 fits and the one at 4 ends at 6, so the message is offset 4, needs 2
            // bytes, 1 byte left.
            if (f.offset + f.size > length) {
                field = f;
                // Later fields also end beyond the input; without the break the last of them would
                // replace the right one.
                break;
            }
        }
        auto bytes = [](std::size_t n) {
            return std::to_string(n) + (n == 1 ? " byte" : " bytes");
        };
        EXPECT_THAT(
            [&] { vexo::decode<value_t>(whole.data(), length); },
            testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(
                "vexo::decode: truncated input at offset " + std::to_string(field.offset) +
                ": needs " + bytes(field.size) + ", " + bytes(length - field.offset) + " left")));
    }
    EXPECT_EQ(vexo::decode<value_t>(whole), (value_t{1, 2, true, 3, 4}));
}

}  // namespace
