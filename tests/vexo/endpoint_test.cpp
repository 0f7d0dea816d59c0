/*
 * Checks how endpoints print and compare, and that the local interfaces listed are loopback
 * addresses carrying the requested port. The endpoint tests build their values through the ipv4
 * and ipv6 factories, while the interface tests go through a socket layer and so depend on the
 * machine's own addresses, which is why they test a property of the results rather than a fixed
 * list.
 */
#include <vexo/endpoint.hpp>
#include <vexo/local_interfaces.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// Takes at most 16 bytes, since the copy is bounded only by the list; a shorter list leaves zeros
// at the end.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

std::array<std::uint8_t, 16> const ipv6_loopback =
    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(endpoint, text) {
    struct case_t {
        vexo::endpoint_t endpoint;
        char const* text;
    };
    case_t const cases[] = {
        {vexo::endpoint_t(), "0.0.0.0:0"},
        {vexo::endpoint_t::ipv4({127, 0, 0, 1}, 11265), "127.0.0.1:11265"},
        {vexo::endpoint_t::ipv4({192, 168, 10, 255}, 65535), "192.168.10.255:65535"},
        {vexo::endpoint_t::ipv6(ipv6_loopback, 11265), "[::1]:11265"},
        {vexo::endpoint_t::ipv6(v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 80, 2),
         "[fe80::7%2]:80"},
    };
    // Streaming and to_string must give the same text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::ostringstream out;
        out << c.endpoint;
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(vexo::to_string(c.endpoint), c.text);
    }
}

TEST(endpoint, equality_covers_family_address_port_and_scope) {
    // The comparisons below change one part of this value at a time, so a failure points at the
    // part that equality ignored.
    auto const base = vexo::endpoint_t::ipv6(ipv6_loopback, 11265);
    EXPECT_EQ(base, vexo::endpoint_t::ipv6(ipv6_loopback, 11265));
    EXPECT_NE(base, vexo::endpoint_t::ipv6(ipv6_loopback, 11266));
    EXPECT_NE(base, vexo::endpoint_t::ipv6(ipv6_loopback, 11265, 1));
    EXPECT_NE(base,
              vexo::endpoint_t::ipv6(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 11265));
    // Same first bytes and port, other family.
    EXPECT_NE(vexo::endpoint_t::ipv4({0, 0, 0, 0}, 1), vexo::endpoint_t::ipv6({}, 1));
}

bool is_loopback(vexo::endpoint_t const& endpoint) {
    if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
        return endpoint.address()[0] == 127;
    }
    return endpoint.address() == ipv6_loopback;
}

TEST(local_interfaces, are_the_loopback_addresses_at_the_port) {
    vexo::socket_layer_t sockets;
    for (unsigned int port : {0u, 11265u, 65535u}) {
        auto const endpoints = vexo::local_interfaces(sockets, port);
        // An empty list would skip the loop and pass without checking anything.
        ASSERT_FALSE(endpoints.empty());
        for (auto const& endpoint : endpoints) {
            EXPECT_TRUE(is_loopback(endpoint)) << endpoint;
            EXPECT_EQ(endpoint.port(), port);
        }
    }
}

TEST(local_interfaces, reject_a_port_above_65535) {
    vexo::socket_layer_t sockets;
    try {
        // The first value that does not fit 16 bits; cut down to them it would become port 0,
        // which is accepted above.
        vexo::local_interfaces(sockets, 65536);
        FAIL() << "accepted port 65536";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(),
                     "vexo::local_interfaces: port 65536 is out of range (0 to 65535)");
    }
}

}  // namespace
