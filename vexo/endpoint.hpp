#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include <vexo/export.hpp>

namespace vexo {

// An IPv4 or IPv6 socket address with its port. Written as 127.0.0.1:11265
// or [::1]:11265.
class VEXO_EXPORT endpoint_t {
  public:
    enum class family_t : std::uint8_t { ipv4, ipv6 };

    // 0.0.0.0, port 0.
    endpoint_t() noexcept;
    static endpoint_t ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) noexcept;
    static endpoint_t ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                           std::uint32_t scope_id = 0) noexcept;

    family_t family() const noexcept;
    std::uint16_t port() const noexcept;
    // The address in network byte order; an IPv4 address fills the first 4 bytes.
    std::array<std::uint8_t, 16> const& address() const noexcept;
    std::uint32_t scope_id() const noexcept;

    bool operator==(endpoint_t const& other) const noexcept;
    bool operator!=(endpoint_t const& other) const noexcept;

  private:
    std::array<std::uint8_t, 16> address_{};
    std::uint32_t scope_id_ = 0;
    std::uint16_t port_ = 0;
    family_t family_ = family_t::ipv4;
};

VEXO_EXPORT std::ostream& operator<<(std::ostream& out, endpoint_t const& endpoint);
VEXO_EXPORT std::string to_string(endpoint_t const& endpoint);

}  // namespace vexo
