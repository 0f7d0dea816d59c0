// The PROXY protocol's version 2 header as the server reads it, and the
// networks trusted to send it. Built from the server's sources (its parts
// are not exported).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/parse_error.hpp>
#include "proxy_header.hpp"

namespace {

using vexo::bytes_t;
namespace detail = encwire::server_detail;

// A header: the signature, `command`, `family`, a length of `body`'s size
// (or `length` when given), then `body`.
bytes_t header(std::uint8_t command, std::uint8_t family, bytes_t const& body,
               std::optional<std::uint16_t> length = std::nullopt) {
    // These 12 bytes, the command, the family and the two length bytes make the 16 fixed bytes
    // ahead of the body, so a header's whole size is 16 plus its stated length.
    bytes_t bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    // A given `length` may disagree with the body: 300 over an empty body makes a 16-byte header
    // that claims 316 bytes in all.
    std::uint16_t const size = length.value_or(static_cast<std::uint16_t>(body.size()));
    bytes.push_back(command);
    bytes.push_back(family);
    // The length goes high byte first: 300 is 0x012C, sent as 0x01, 0x2C.
    bytes.push_back(static_cast<std::uint8_t>(size >> 8));
    bytes.push_back(static_cast<std::uint8_t>(size));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The first `size` bytes of `bytes`.
bytes_t cut(bytes_t bytes, std::size_t size) {
    // Shortens only while `size` is within the input; a larger one would pad with zeros instead.
    // The vector is taken by value, so the caller's stays whole.
    bytes.resize(size);
    return bytes;
}

// The client named by a whole header, as "ADDRESS:PORT" or "local"; or the
// error's text.
std::string read(bytes_t const& bytes) {
    try {
        // The size is asked first, from the fixed part alone, and a mismatch returns before the
        // parse. That lets a case check the stated length without supplying a body.
        std::size_t const size = detail::proxy_header_size({bytes.data(), bytes.size()});
        if (size != bytes.size()) {
            return "size " + std::to_string(size);
        }
        auto const client = detail::parse_proxy_header({bytes.data(), bytes.size()});
        // No client means the connection speaks for itself: the LOCAL command, or an unspecified
        // family.
        return client ? vexo::to_string(*client) : "local";
    } catch (vexo::parse_error_t const& error) {
        return error.what();
    }
}

TEST(proxy_header, names_the_client_or_says_why_not) {
    // Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12
    // bytes. Only the source is reported, and its port 0x1092 is 4242.
    bytes_t const v4 = {192, 0, 2, 7, 10, 0, 0, 1, 0x10, 0x92, 0x2C, 0x01};
    // Two 16-byte addresses and two ports make 36 bytes. The source port therefore sits at 32 and
    // 33, where 0x0102 reads as 258.
    bytes_t v6(36, 0);
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[2] = 0x0d;
    v6[3] = 0xb8;
    v6[15] = 9;
    v6[32] = 0x01;
    v6[33] = 0x02;
    bytes_t with_fields = v4;
    // One type byte, a two-byte length of 1 and one value byte. The header's length counts them
    // too, 16 instead of 12, so the addresses must be read without demanding an exact size.
    with_fields.insert(with_fields.end(), {0x04, 0x00, 0x01, 0x2A});  // a field, skipped
    struct case_t {
        char const* name;
        bytes_t bytes;
        std::string read;
    };
    // The error texts are compared whole and print the offending byte in decimal: 0x11 is 17, 0x22
    // is 34, 0x12 is 18, 0x31 is 49. A length of 4081 gives 16 + 4081 = 4097, the first size past
    // the limit.
    std::vector<case_t> const cases = {
        {"TCP over IPv4", header(0x21, 0x11, v4), "192.0.2.7:4242"},
        {"TCP over IPv6", header(0x21, 0x21, v6), "[2001:db8::9]:258"},
        {"with fields after the addresses", header(0x21, 0x11, with_fields), "192.0.2.7:4242"},
        {"LOCAL: the balancer's own", header(0x20, 0x11, v4), "local"},
        {"an unspecified family", header(0x21, 0x00, {}), "local"},
        {"the length gives the size", header(0x21, 0x11, {}, 300), "size 316"},
        {"version 1's text",
         bytes_t{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' ', '1', '.', '2', '.', '3'},
         "a PROXY header: no version 2 signature"},
        {"fewer than 16 bytes", cut(header(0x21, 0x11, {}), 15),
         "a PROXY header: no version 2 signature"},
        {"version 1 in the version byte", header(0x11, 0x11, v4),
         "a PROXY header: version and command byte 17, not 0x20 (LOCAL) or 0x21 (PROXY)"},
        {"an unknown command", header(0x22, 0x11, v4),
         "a PROXY header: version and command byte 34, not 0x20 (LOCAL) or 0x21 (PROXY)"},
        {"above the limit", header(0x21, 0x11, {}, 4081),
         "a PROXY header: of 4097 bytes exceeds the limit of 4096 bytes"},
        {"IPv4 addresses cut short", header(0x21, 0x11, bytes_t(v4.begin(), v4.end() - 1)),
         "a PROXY header: TCP over IPv4 in 11 bytes, not 12"},
        {"IPv6 addresses cut short", header(0x21, 0x21, v4),
         "a PROXY header: TCP over IPv6 in 12 bytes, not 36"},
        {"UDP", header(0x21, 0x12, v4),
         "a PROXY header: address family and transport byte 18, not TCP over IPv4 (0x11) or "
         "IPv6 (0x21)"},
        {"a Unix socket", header(0x21, 0x31, bytes_t(216, 0)),
         "a PROXY header: address family and transport byte 49, not TCP over IPv4 (0x11) or "
         "IPv6 (0x21)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.bytes), c.read);
    }
    // A whole header of another size than its length gives.
    bytes_t longer = header(0x21, 0x11, v4);
    // Now 29 bytes whose length field still gives 28. `read` would stop at "size 28", so the
    // parser is called directly to show that it checks the size itself.
    longer.push_back(0);
    EXPECT_THROW(detail::parse_proxy_header({longer.data(), longer.size()}), vexo::parse_error_t);
}

TEST(proxy_header, a_plain_frame_does_not_start_like_one) {
    bytes_t const proxy = header(0x21, 0x11, {});
    // A frame opens with its payload's size, low byte first, here 14, so it already differs from
    // the signature's 0x0D in the first byte.
    bytes_t const frame = {14, 0, 0, 0, 0x45, 0x57};
    EXPECT_TRUE(detail::starts_like_proxy_header({proxy.data(), 4}));
    EXPECT_FALSE(detail::starts_like_proxy_header({frame.data(), frame.size()}));
    // Three matching bytes still give false, so false on fewer than four bytes does not rule a
    // header out.
    EXPECT_FALSE(detail::starts_like_proxy_header({proxy.data(), 3}));
}

TEST(proxy_sources, hold_their_networks_and_refuse_what_is_none) {
    // An entry without a prefix length stands for that one address.
    detail::proxy_sources_t const sources(
        {"10.0.0.0/8", "192.0.2.1", "2001:db8::/32", "172.16.0.0/12", "::1"});
    auto const v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return vexo::endpoint_t::ipv4({a, b, c, d}, 1);
    };
    auto const v6 = [](std::array<std::uint8_t, 16> bytes) {
        return vexo::endpoint_t::ipv6(bytes, 1);
    };
    struct case_t {
        char const* name;
        vexo::endpoint_t peer;
        bool in;
    };
    // The /12 keeps the top four bits of the second byte: 31 (0001 1111) still matches 16, 32
    // (0010 0000) does not. Short IPv6 lists are filled with zeros to 16 bytes.
    case_t const cases[] = {
        {"inside /8", v4(10, 200, 3, 4), true},
        {"outside /8", v4(11, 0, 0, 1), false},
        {"the one address", v4(192, 0, 2, 1), true},
        {"its neighbour", v4(192, 0, 2, 2), false},
        {"inside /12", v4(172, 31, 255, 255), true},
        {"past /12", v4(172, 32, 0, 0), false},
        {"IPv6 inside /32", v6({0x20, 0x01, 0x0d, 0xb8, 0xff}), true},
        {"IPv6 outside /32", v6({0x20, 0x01, 0x0d, 0xb9}), false},
        {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
        {"IPv4 mapped into IPv6", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 1, 1}),
         true},
        {"IPv4 bytes as IPv6", v6({10, 1, 1, 1}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sources.contains(c.peer), c.in);
    }
    // With no networks given, nobody is trusted.
    EXPECT_FALSE(detail::proxy_sources_t().contains(v4(10, 0, 0, 1)));
    EXPECT_TRUE(detail::proxy_sources_t({"0.0.0.0/0"}).contains(v4(8, 8, 8, 8)));
    // A network written mapped into IPv6 is the IPv4 one, as a mapped peer is.
    detail::proxy_sources_t const mapped({"::ffff:10.0.0.0/104"});
    EXPECT_TRUE(mapped.contains(v4(10, 1, 2, 3)));
    EXPECT_TRUE(mapped.contains(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3})));
    EXPECT_FALSE(mapped.contains(v4(11, 1, 2, 3)));

    // Prefix lengths fail just past each family's width (33 over 32, 129 over 128), and when
    // missing, signed, followed by other text or padded with zeros. A host name is refused too.
    for (char const* none : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/-1",
                             "10.0.0.0/8x", "10.0.0.0/0008", "", "1.2.3.4.5"}) {
        SCOPED_TRACE(none);
        EXPECT_THROW(detail::proxy_sources_t({none}), std::invalid_argument);
    }
}

}  // namespace
