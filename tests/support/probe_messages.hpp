/*
 * Gives two plain structs the vexo specialisations that turn them into tuples and back and that
 * carry their schema, type and version numbers. Both use the same schema and type number, so they
 * stand for one message, told apart by version 1 or 2. The order of the tuple's elements, the
 * indices in from_tuple() and the entries of since have to agree, as they describe the same
 * members by position.
 */
#pragma once

// One message type of the tests' own at two versions, as two builds of a
// program would have it: version 2 adds an optional member at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <vexo/mapping.hpp>
#include <vexo/message.hpp>

namespace encwire_test {

inline constexpr std::uint16_t probe_schema = 0x7E57;
inline constexpr std::uint16_t probe_type = 9;

struct probe_v1_t {
    std::uint32_t width = 1920;
    std::vector<std::uint8_t> blob;
    bool operator==(probe_v1_t const& other) const {
        return width == other.width && blob == other.blob;
    }
};

struct probe_v2_t {
    std::uint32_t width = 1920;
    std::vector<std::uint8_t> blob;
    std::optional<std::uint16_t> keyint;  // since version 2
    bool operator==(probe_v2_t const& other) const {
        return width == other.width && blob == other.blob && keyint == other.keyint;
    }
};

}  // namespace encwire_test

namespace vexo {

// width, blob
template <>
struct tuple_mapping_t<encwire_test::probe_v1_t> {
    // Takes the value by copy so that blob can be moved on into the tuple; a caller passing an
    // lvalue keeps its own blob.
    static std::tuple<std::uint32_t, std::vector<std::uint8_t>> to_tuple(
        encwire_test::probe_v1_t value) {
        return {value.width, std::move(value.blob)};
    }
    static encwire_test::probe_v1_t from_tuple(
        std::tuple<std::uint32_t, std::vector<std::uint8_t>> t) {
        // Fills the members in the order of their declaration, so reordering those of probe_v1_t
        // means changing this line too.
        return {std::get<0>(t), std::move(std::get<1>(t))};
    }
};

template <>
struct message_traits_t<encwire_test::probe_v1_t> {
    static constexpr std::uint16_t schema = encwire_test::probe_schema;
    static constexpr std::uint16_t type = encwire_test::probe_type;
    static constexpr std::uint16_t version = 1;
    static constexpr std::array<std::uint16_t, 2> since = {1, 1};
};

// width, blob, keyint
template <>
struct tuple_mapping_t<encwire_test::probe_v2_t> {
    using tuple_t =
        std::tuple<std::uint32_t, std::vector<std::uint8_t>, std::optional<std::uint16_t>>;
    static tuple_t to_tuple(encwire_test::probe_v2_t value) {
        return {value.width, std::move(value.blob), value.keyint};
    }
    static encwire_test::probe_v2_t from_tuple(tuple_t t) {
        return {std::get<0>(t), std::move(std::get<1>(t)), std::get<2>(t)};
    }
};

template <>
struct message_traits_t<encwire_test::probe_v2_t> {
    static constexpr std::uint16_t schema = encwire_test::probe_schema;
    static constexpr std::uint16_t type = encwire_test::probe_type;
    static constexpr std::uint16_t version = 2;
    // One entry per tuple element: width and blob date from version 1, keyint from version 2.
    static constexpr std::array<std::uint16_t, 3> since = {1, 1, 2};
};

}  // namespace vexo
