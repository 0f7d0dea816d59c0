#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(parse_host_port, takes_names_addresses_and_bracketed_ipv6) {
    struct case_t {
        char const* text;
        char const* host;
        std::uint16_t port;
    };
    // The brackets are stripped from the host while a zone such as %lo is kept. Ports are read as
    // decimal, so 00080 is 80, and both ends of the range, 0 and 65535, are accepted.
    case_t const cases[] = {
        {"localhost:11265", "localhost", 11265},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"[::1]:65535", "::1", 65535},
        {"[fe80::1%lo]:80", "fe80::1%lo", 80},
        {"host:00080", "host", 80},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const parsed = vexo::parse_host_port(c.text);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
    }
}

TEST(parse_host_port, refuses_what_is_no_host_and_decimal_port) {
    struct case_t {
        char const* text;
        char const* why;
    };
    // 4294987832 is 2^32 + 20536, so a parser that let a 32-bit number wrap would take it for port
    // 20536. Signs, spaces and hexadecimal are refused too, though some library conversions accept
    // them.
    case_t const cases[] = {
        {"", "no port"},
        {"localhost", "no port"},
        {":80", "no host"},
        {"[]:80", "an IPv6 address stands in brackets"},
        {"localhost:", "the port is a decimal number from 0 to 65535"},
        {"localhost:65536", "the port is a decimal number from 0 to 65535"},
        {"localhost:4294987832", "the port is a decimal number from 0 to 65535"},
        {"localhost:0x5015", "the port is a decimal number from 0 to 65535"},
        {"localhost:-1", "the port is a decimal number from 0 to 65535"},
        {"localhost:+80", "the port is a decimal number from 0 to 65535"},
        {"localhost: 80", "the port is a decimal number from 0 to 65535"},
        {"::1:80", "an IPv6 address stands in brackets"},
        {"[::1:80", "an IPv6 address stands in brackets"},
        {"[::1]", "no port"},
        {"[2001:db8::1]", "no port"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            vexo::parse_host_port(c.text);
            ADD_FAILURE() << "accepted";
        } catch (vexo::parse_error_t const& error) {
            // Looks for the reason within the message and leaves the wording around it free.
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
        }
    }
}

TEST(resolve, gives_every_address_of_a_name_once) {
    auto const numeric = vexo::resolve({"127.0.0.1", 11265});
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(numeric[0], vexo::endpoint_t::ipv4({127, 0, 0, 1}, 11265));

    auto const local = vexo::resolve({"localhost", 80});
    EXPECT_NE(std::find(local.begin(), local.end(), vexo::endpoint_t::ipv4({127, 0, 0, 1}, 80)),
              local.end());
    // Whether an IPv6 address is listed as well depends on the machine, so the check is that no
    // endpoint appears twice, not how many there are.
    for (auto const& endpoint : local) {
        EXPECT_EQ(std::count(local.begin(), local.end(), endpoint), 1);
    }
}

TEST(resolve, an_unknown_host_is_a_network_error_saying_so) {
    try {
        // The explicit length of 10 keeps the zero byte inside the name. Cut at that byte, the
        // name would be "local", and a different host would be looked up.
        vexo::resolve({std::string("local\0host", 10), 80});
        ADD_FAILURE() << "resolved";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), vexo::network_errc::host_not_found);
    }
}

}  // namespace
