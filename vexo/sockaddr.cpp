/*
 * Converts between endpoint_t and the system's socket addresses, and runs getaddrinfo. lookup
 * passes each entry of the resolver's list through from_sockaddr and gathers the endpoints that
 * result; to_sockaddr goes the other way. Ports change between network and host byte order here,
 * while address bytes are copied as they stand, already in network order.
 */
#include "sockaddr.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <vexo/network_error.hpp>

namespace vexo::detail {

// Leaves result untouched when it returns false, which also happens when length is too short for
// the family's structure. Copying into a typed local avoids relying on the alignment or real type
// behind the pointer.
bool from_sockaddr(sockaddr const* address, socklen_t length, endpoint_t& result) noexcept {
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
        result = endpoint_t::ipv4(bytes, ntohs(v4.sin_port));
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        result = endpoint_t::ipv6(bytes, ntohs(v6.sin6_port), v6.sin6_scope_id);
        return true;
    }
    return false;
}

// Returns the length of the structure actually written, which is smaller than sockaddr_storage and
// is the length that belongs with this address in socket calls.
socklen_t to_sockaddr(endpoint_t const& endpoint, sockaddr_storage& result) noexcept {
    result = sockaddr_storage{};
    if (endpoint.family() == endpoint_t::family_t::ipv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(endpoint.port());
        std::memcpy(&v4.sin_addr, endpoint.address().data(), 4);
        std::memcpy(&result, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port());
    v6.sin6_scope_id = endpoint.scope_id();
    std::memcpy(&v6.sin6_addr, endpoint.address().data(), 16);
    std::memcpy(&result, &v6, sizeof v6);
    return sizeof v6;
}

std::vector<endpoint_t> lookup(char const* host, unsigned int port, std::string const& what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int const status = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        // For EAI_SYSTEM the real cause is in errno, so that code is reported instead of a
        // resolver one.
        if (status == EAI_SYSTEM) {
            throw network_error_t(std::error_code(errno, std::generic_category()), what);
        }
        // These statuses count as a final answer about the name; others, such as EAI_AGAIN, become
        // resolver_failed.
        bool const unknown = status == EAI_NONAME || status == EAI_NODATA ||
                             status == EAI_ADDRFAMILY || status == EAI_SERVICE;
        throw network_error_t(
            unknown ? network_errc::host_not_found : network_errc::resolver_failed,
            what + " (" + ::gai_strerror(status) + ")");
    }
    // Frees the list on every way out, including an exception from push_back.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<endpoint_t> result;
    for (addrinfo const* entry = found; entry != nullptr; entry = entry->ai_next) {
        endpoint_t endpoint;
        // Skips other address families and keeps the first of equal endpoints, which preserves the
        // resolver's order.
        if (from_sockaddr(entry->ai_addr, entry->ai_addrlen, endpoint) &&
            std::find(result.begin(), result.end(), endpoint) == result.end()) {
            result.push_back(endpoint);
        }
    }
    return result;
}

}  // namespace vexo::detail
