/*
 * Checks encwire::default_endpoints against the library's own vexo::local_interfaces: the list is
 * not empty, has port 11265 throughout and equals a direct call's result.
 */
#include <encwire/encwire.hpp>

#include <gtest/gtest.h>
#include <vexo/local_interfaces.hpp>

namespace {

TEST(default_endpoints, are_the_local_interfaces_at_port_11265) {
    vexo::socket_layer_t sockets;
    auto const endpoints = encwire::default_endpoints(sockets);
    // An empty list would let the loop below pass without checking a single port.
    ASSERT_FALSE(endpoints.empty());
    for (auto const& endpoint : endpoints) {
        EXPECT_EQ(endpoint.port(), 11265);
    }
    EXPECT_EQ(endpoints, vexo::local_interfaces(sockets, 11265));
}

}  // namespace
