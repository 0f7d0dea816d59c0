/*
 * Builds, compares and prints IPv4 and IPv6 endpoints. The two factories fill a default-made
 * value, and both families share one 16-byte array, with the family telling how many of its bytes
 * count. Equality compares the whole state, while printing goes through to_string, which the
 * stream operator reuses.
 */
#include <vexo/endpoint.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ostream>

namespace vexo {

endpoint_t::endpoint_t() noexcept = default;

endpoint_t endpoint_t::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) noexcept {
    endpoint_t result;
    // The other 12 bytes keep the zeros of the default member initializer; operator== compares all
    // 16, so equal IPv4 addresses depend on that.
    std::copy(address.begin(), address.end(), result.address_.begin());
    result.port_ = port;
    result.family_ = family_t::ipv4;
    return result;
}

endpoint_t endpoint_t::ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                            std::uint32_t scope_id) noexcept {
    endpoint_t result;
    result.address_ = address;
    result.scope_id_ = scope_id;
    result.port_ = port;
    result.family_ = family_t::ipv6;
    return result;
}

endpoint_t::family_t endpoint_t::family() const noexcept {
    return family_;
}

std::uint16_t endpoint_t::port() const noexcept {
    return port_;
}

std::array<std::uint8_t, 16> const& endpoint_t::address() const noexcept {
    return address_;
}

std::uint32_t endpoint_t::scope_id() const noexcept {
    return scope_id_;
}

bool endpoint_t::operator==(endpoint_t const& other) const noexcept {
    return family_ == other.family_ && port_ == other.port_ && address_ == other.address_ &&
           scope_id_ == other.scope_id_;
}

bool endpoint_t::operator!=(endpoint_t const& other) const noexcept {
    return !(*this == other);
}

std::string to_string(endpoint_t const& endpoint) {
    // INET6_ADDRSTRLEN counts the terminating NUL and is also enough for IPv4 text.
    char text[INET6_ADDRSTRLEN] = {};
    bool const v6 = endpoint.family() == endpoint_t::family_t::ipv6;
    inet_ntop(v6 ? AF_INET6 : AF_INET, endpoint.address().data(), text, sizeof text);
    std::string result;
    // Brackets part the address's colons from the port's: fe80::1 with scope 2 and port 80 gives
    // [fe80::1%2]:80.
    if (v6) {
        result.append("[").append(text);
        if (endpoint.scope_id() != 0) {
            result.append("%").append(std::to_string(endpoint.scope_id()));
        }
        result.append("]");
    } else {
        result.append(text);
    }
    return result.append(":").append(std::to_string(endpoint.port()));
}

std::ostream& operator<<(std::ostream& out, endpoint_t const& endpoint) {
    return out << to_string(endpoint);
}

}  // namespace vexo
