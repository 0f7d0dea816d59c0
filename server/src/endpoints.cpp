/*
 * Translates addresses between vexo's form and asio's, and opens listening sockets. An IPv6 scope
 * id survives both ways, so a link-local address keeps its interface. Opening is a chain of steps
 * that ends at the first error and hands that error back with the acceptor closed.
 */
#include "endpoints.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <asio/ip/v6_only.hpp>

namespace encwire::server_detail {

namespace {

using tcp = asio::ip::tcp;

using reuse_port_t = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

tcp::endpoint to_asio(vexo::endpoint_t const& endpoint) {
    auto const& bytes = endpoint.address();
    if (endpoint.family() == vexo::endpoint_t::family_t::ipv6) {
        asio::ip::address_v6::bytes_type v6{};
        std::copy(bytes.begin(), bytes.end(), v6.begin());
        return {asio::ip::address_v6(v6, endpoint.scope_id()), endpoint.port()};
    }
    // An IPv4 address is read from the first four bytes of vexo's array.
    return {asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), endpoint.port()};
}

vexo::endpoint_t from_asio(tcp::endpoint const& endpoint) {
    asio::ip::address const address = endpoint.address();
    if (address.is_v6()) {
        auto const v6 = address.to_v6();
        std::array<std::uint8_t, 16> bytes{};
        auto const raw = v6.to_bytes();
        std::copy(raw.begin(), raw.end(), bytes.begin());
        return vexo::endpoint_t::ipv6(bytes, endpoint.port(),
                                      static_cast<std::uint32_t>(v6.scope_id()));
    }
    auto const raw = address.to_v4().to_bytes();
    return vexo::endpoint_t::ipv4({raw[0], raw[1], raw[2], raw[3]}, endpoint.port());
}

// Options are set before the bind, where the kernel looks at them. Each step checks `error` first,
// since a later call that succeeds would clear it.
std::error_code open_listener(tcp::acceptor& acceptor, tcp::endpoint const& where,
                              bool reuse_port) {
    std::error_code error;
    acceptor.open(where.protocol(), error);
    if (!error) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error && reuse_port) {
        acceptor.set_option(reuse_port_t(true), error);
    }
    // Otherwise a wildcard IPv6 socket could claim IPv4 on its port too and clash with an IPv4
    // listener there.
    if (!error && where.address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(true), error);
    }
    if (!error) {
        acceptor.bind(where, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        // A separate code, so that closing does not overwrite the failure being returned.
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

}  // namespace encwire::server_detail
