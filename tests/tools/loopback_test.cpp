// The rule by which `encwire serve` takes a --listen or --metrics address
// without --insecure-listen: every address its name resolves to is loopback.

#include <tools/loopback.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/endpoint.hpp>

namespace {

// Every endpoint here carries the same port, so only the address bytes can change a verdict.
vexo::endpoint_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return vexo::endpoint_t::ipv4({a, b, c, d}, 11265);
}

vexo::endpoint_t v6(std::array<std::uint8_t, 16> address) {
    return vexo::endpoint_t::ipv6(address, 11265);
}

// ::ffff:a.b.c.d
vexo::endpoint_t v4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    // Still an IPv6 endpoint: v4_mapped(10, 0, 0, 1) ends in FF FF 0A 00 00 01, so the IPv4 rule
    // has to be applied to its last four bytes.
    return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

TEST(loopback, a_name_is_loopback_only_when_every_address_it_resolves_to_is) {
    vexo::endpoint_t const ipv6_loopback = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Empty braces zero all sixteen bytes, which is the address ::.
    vexo::endpoint_t const any6 = v6({});
    struct case_t {
        // Only a label for failures: nothing resolves it, and the addresses beside it play the
        // resolver's answer.
        char const* name;
        std::vector<vexo::endpoint_t> addresses;
        bool loopback;
    };
    case_t const cases[] = {
        {"127.0.0.1", {v4(127, 0, 0, 1)}, true},
        {"anywhere in 127/8", {v4(127, 255, 1, 2)}, true},
        {"::1", {ipv6_loopback}, true},
        {"all loopback, both families", {v4(127, 0, 0, 1), ipv6_loopback}, true},
        {"v4-mapped loopback", {v4_mapped(127, 0, 0, 1)}, true},
        {"v4-mapped beyond loopback", {v4_mapped(10, 0, 0, 1)}, false},
        {"loopback and another address", {v4(127, 0, 0, 1), v4(10, 0, 0, 11)}, false},
        {"another address first", {v4(192, 168, 1, 1), ipv6_loopback}, false},
        {"loopback and v4-mapped beyond it", {ipv6_loopback, v4_mapped(10, 0, 0, 1)}, false},
        {"0.0.0.0", {v4(0, 0, 0, 0)}, false},
        {"::", {any6}, false},
        {"::2", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}, false},
        {"::1 with a high byte set", {v6({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, false},
        {"128.0.0.1", {v4(128, 0, 0, 1)}, false},
        {"none", {}, false},
    };
    for (auto const& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encwire_tool::all_loopback(c.addresses), c.loopback);
    }
}

}  // namespace
