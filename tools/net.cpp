/*
 * Translates between vexo endpoints and socket API addresses, picking the IPv6 or IPv4 layout by
 * family. Ports are swapped between host and network byte order, while address bytes are copied as
 * they stand.
 */
#include "net.hpp"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace encwire_tool {

socklen_t to_sockaddr(vexo::endpoint_t const& endpoint, sockaddr_storage& storage) {
    // Clears the fields not set below, such as the IPv6 flow information, whatever the caller's
    // storage held.
    storage = {};
    if (endpoint.family() == vexo::endpoint_t::family_t::ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(endpoint.port());
        address.sin6_scope_id = endpoint.scope_id();
        std::memcpy(&address.sin6_addr, endpoint.address().data(), 16);
        // The size of the structure filled, not of the whole storage, so that it matches the
        // family.
        return sizeof address;
    }
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    std::memcpy(&address.sin_addr, endpoint.address().data(), 4);
    return sizeof address;
}

vexo::endpoint_t from_sockaddr(sockaddr const& address) {
    // With AF_INET6 the caller must have a whole sockaddr_in6 behind the reference: the copy reads
    // past the end of a plain sockaddr.
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        return vexo::endpoint_t::ipv6(bytes, ntohs(v6.sin6_port), v6.sin6_scope_id);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return vexo::endpoint_t::ipv4(bytes, ntohs(v4.sin_port));
}

vexo::endpoint_t with_port(vexo::endpoint_t const& endpoint, std::uint16_t port) {
    auto const& a = endpoint.address();
    return endpoint.family() == vexo::endpoint_t::family_t::ipv6
               ? vexo::endpoint_t::ipv6(a, port, endpoint.scope_id())
               : vexo::endpoint_t::ipv4({a[0], a[1], a[2], a[3]}, port);
}

}  // namespace encwire_tool
