#pragma once

// Whether addresses a host name resolved to are all this machine's
// loopback: what `encwire serve` lets listen without --insecure-listen.

#include <algorithm>
#include <vector>

#include <vexo/endpoint.hpp>

namespace encwire_tool {

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z).
inline bool is_loopback_address(vexo::endpoint_t const& endpoint) {
    auto const& bytes = endpoint.address();
    if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
        return bytes[0] == 127;
    }
    bool const zeros_to_10 =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](auto byte) { return byte == 0; });
    bool const v4_mapped = zeros_to_10 && bytes[10] == 0xFF && bytes[11] == 0xFF;
    bool const ipv6_loopback =
        zeros_to_10 &&
        std::all_of(bytes.begin() + 10, bytes.end() - 1, [](auto byte) { return byte == 0; }) &&
        bytes[15] == 1;
    return ipv6_loopback || (v4_mapped && bytes[12] == 127);
}

// True only when there are addresses and every one is loopback: a name that
// also resolves to another address is reachable from elsewhere through it.
inline bool all_loopback(std::vector<vexo::endpoint_t> const& addresses) {
    return !addresses.empty() &&
           std::all_of(addresses.begin(), addresses.end(), is_loopback_address);
}

}  // namespace encwire_tool
