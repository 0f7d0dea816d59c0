/*
 * Turns the bytes of a PROXY header into the client's endpoint, and decides whether a peer belongs
 * to a configured set of networks. The size can be had from the first 16 bytes alone, so a caller
 * can learn how much to collect before handing over the whole header, which is then checked again
 * from the start. Malformed headers end in a parse error, bad network texts in an invalid
 * argument. The networks are parsed once, on construction, into the form that the membership test
 * compares.
 */
#include "proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include <vexo/parse_error.hpp>

namespace encwire::server_detail {

namespace {

constexpr std::array<std::uint8_t, 12> signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t command_local = 0x20;
constexpr std::uint8_t command_proxy = 0x21;
constexpr std::uint8_t family_unspecified = 0x00;
constexpr std::uint8_t tcp_over_ipv4 = 0x11;
constexpr std::uint8_t tcp_over_ipv6 = 0x21;
constexpr std::size_t ipv4_addresses = 12;
constexpr std::size_t ipv6_addresses = 36;
// The first 12 bytes of an IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

[[noreturn]] void refuse(std::string const& why) {
    throw vexo::parse_error_t("a PROXY header: " + why);
}

// The bytes are promoted to int before the shift, so the high one is not lost: 0x01 0xBB gives
// 443.
std::uint16_t big_endian16(std::uint8_t const* bytes) noexcept {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

bool starts_like_proxy_header(vexo::byte_view_t bytes) noexcept {
    return bytes.size >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, signature.begin());
}

std::size_t proxy_header_size(vexo::byte_view_t prefix) {
    // The size is tested first, so the comparison and the reads at offsets 12 to 15 stay inside
    // the prefix.
    if (prefix.size < proxy_prefix_size ||
        !std::equal(signature.begin(), signature.end(), prefix.begin())) {
        refuse("no version 2 signature");
    }
    std::uint8_t const command = prefix.data[12];
    if (command != command_local && command != command_proxy) {
        refuse("version and command byte " + std::to_string(command) +
               ", not 0x20 (LOCAL) or 0x21 (PROXY)");
    }
    // The length field counts only what follows the fixed part: 0x00 0x0C gives 16 + 12 = 28. Two
    // bytes add at most 65535, so the sum cannot overflow.
    std::size_t const size = proxy_prefix_size + big_endian16(prefix.data + 14);
    if (size > proxy_header_limit) {
        refuse("of " + std::to_string(size) + " bytes exceeds the limit of " +
               std::to_string(proxy_header_limit) + " bytes");
    }
    return size;
}

std::optional<vexo::endpoint_t> parse_proxy_header(vexo::byte_view_t header) {
    std::size_t const size = proxy_header_size(header);
    if (header.size != size) {
        refuse("of " + std::to_string(header.size) + " bytes where its length gives " +
               std::to_string(size));
    }
    std::uint8_t const family = header.data[13];
    // Tested before the address family is judged, so a LOCAL header passes whatever family byte it
    // carries; its length must still match.
    if (header.data[12] == command_local || family == family_unspecified) {
        return std::nullopt;
    }
    std::uint8_t const* addresses = header.data + proxy_prefix_size;
    std::size_t const length = size - proxy_prefix_size;
    if (family == tcp_over_ipv4) {
        // Only too short is refused: bytes beyond the addresses are the fields that are skipped.
        if (length < ipv4_addresses) {
            refuse("TCP over IPv4 in " + std::to_string(length) + " bytes, not 12");
        }
        // The source address comes first, then the destination's 4 bytes, so the source port is at
        // offset 8; over IPv6 the two 16-byte addresses put it at 32.
        return vexo::endpoint_t::ipv4({addresses[0], addresses[1], addresses[2], addresses[3]},
                                      big_endian16(addresses + 8));
    }
    if (family == tcp_over_ipv6) {
        if (length < ipv6_addresses) {
            refuse("TCP over IPv6 in " + std::to_string(length) + " bytes, not 36");
        }
        std::array<std::uint8_t, 16> source{};
        std::copy(addresses, addresses + 16, source.begin());
        return vexo::endpoint_t::ipv6(source, big_endian16(addresses + 32));
    }
    refuse("address family and transport byte " + std::to_string(family) +
           ", not TCP over IPv4 (0x11) or IPv6 (0x21)");
}

proxy_sources_t::proxy_sources_t(std::vector<std::string> const& networks) {
    networks_.reserve(networks.size());
    for (std::string const& text : networks) {
        auto const fail = [&text](char const* why) {
            throw std::invalid_argument("encwire::server_t: accept_proxy_from: \"" + text + "\" " +
                                        why);
        };
        std::size_t const slash = text.find('/');
        std::string const address = text.substr(0, slash);
        network_t network;
        // An IPv4 address fills only the first 4 bytes; the other 12 stay zero.
        if (::inet_pton(AF_INET, address.c_str(), network.address.data()) == 1) {
            network.prefix = 32;
        } else if (::inet_pton(AF_INET6, address.c_str(), network.address.data()) == 1) {
            network.v6 = true;
            network.prefix = 128;
        } else {
            fail("is no IPv4 or IPv6 address, with or without /PREFIX");
        }
        if (slash != std::string::npos) {
            std::string const digits = text.substr(slash + 1);
            unsigned int const most = network.prefix;
            // At most three digits, all checked before the conversion, so std::stoul can neither
            // throw nor overflow. The limit is still the full width set above, 32 or 128.
            if (digits.empty() || digits.size() > 3 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoul(digits) > most) {
                fail(network.v6 ? "has a prefix other than 0 to 128"
                                : "has a prefix other than 0 to 32");
            }
            network.prefix = static_cast<unsigned int>(std::stoul(digits));
        }
        if (network.v6 && network.prefix >= 96 &&
            std::equal(mapped_prefix.begin(), mapped_prefix.end(), network.address.begin())) {
            // An IPv4 network written mapped: contains() compares a mapped
            // peer as the IPv4 one, so this must be that too.
            std::copy(network.address.begin() + 12, network.address.end(), network.address.begin());
            std::fill(network.address.begin() + 4, network.address.end(), std::uint8_t{0});
            network.v6 = false;
            network.prefix -= 96;
        }
        networks_.push_back(network);
    }
}

bool proxy_sources_t::contains(vexo::endpoint_t const& peer) const noexcept {
    std::array<std::uint8_t, 16> address = peer.address();
    bool v6 = peer.family() == vexo::endpoint_t::family_t::ipv6;
    if (v6 && std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.begin())) {
        std::copy(address.begin() + 12, address.end(), address.begin());
        v6 = false;
    }
    return std::any_of(networks_.begin(), networks_.end(), [&](network_t const& network) {
        if (network.v6 != v6) {
            return false;
        }
        unsigned int const whole = network.prefix / 8;
        unsigned int const bits = network.prefix % 8;
        if (!std::equal(address.begin(), address.begin() + whole, network.address.begin())) {
            return false;
        }
        // Needed before the indexing below: with a prefix of 128, whole is 16, one past the end of
        // the array. A prefix of 0 also ends here, matching the whole family.
        if (bits == 0) {
            return true;
        }
        auto const mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
        return (address[whole] & mask) == (network.address[whole] & mask);
    });
}

}  // namespace encwire::server_detail
