#pragma once

// The PROXY protocol's version 2 header, which a load balancer sends ahead
// of a connection's own bytes (before TLS) to say whom it carries; and the
// sources trusted to send it.
//
// The header: a 12-byte signature, a version and command byte (0x21 PROXY,
// 0x20 LOCAL: the balancer's own connection, its health checks), an address
// family and transport byte, a 16-bit big-endian length, then that many
// bytes: the source and destination addresses and ports (TCP over IPv4: 12
// bytes, over IPv6: 36), then type-length-value fields, which are skipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vexo/bytes.hpp>
#include <vexo/endpoint.hpp>

namespace encwire::server_detail {

// The fixed part: the signature, the two bytes after it and the length.
inline constexpr std::size_t proxy_prefix_size = 16;
// A whole header is refused above this: the addresses take 36 bytes, and
// a balancer's fields a few hundred at most.
inline constexpr std::size_t proxy_header_limit = 4096;

// Whether `bytes` (at least 4) begin as the signature does: a connection
// from a source not trusted to send the header that sends one anyway.
bool starts_like_proxy_header(vexo::byte_view_t bytes) noexcept;

// The size of the whole header whose first proxy_prefix_size bytes are
// `prefix`; vexo::parse_error_t for bytes that are no version 2 header or
// one above proxy_header_limit.
std::size_t proxy_header_size(vexo::byte_view_t prefix);

// The client the whole `header` names; none for the LOCAL command or an
// unspecified family (the connection is the balancer's own).
// vexo::parse_error_t for a header that is none, or whose addresses are not
// TCP over IPv4 or IPv6 or do not fit its length.
std::optional<vexo::endpoint_t> parse_proxy_header(vexo::byte_view_t header);

// Networks in CIDR form ("10.0.0.0/8", "::1/128"; an address alone is a
// network of one).
class proxy_sources_t {
  public:
    proxy_sources_t() = default;
    // std::invalid_argument naming the text that is no network.
    explicit proxy_sources_t(std::vector<std::string> const& networks);

    bool empty() const noexcept { return networks_.empty(); }
    // Whether `peer`'s address is in one of them; an IPv4 address mapped
    // into IPv6 (::ffff:a.b.c.d) counts as the IPv4 one.
    bool contains(vexo::endpoint_t const& peer) const noexcept;

  private:
    struct network_t {
        std::array<std::uint8_t, 16> address{};
        bool v6 = false;
        unsigned int prefix = 0;
    };
    std::vector<network_t> networks_;
};

}  // namespace encwire::server_detail
