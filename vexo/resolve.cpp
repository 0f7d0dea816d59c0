/*
 * Splits HOST:PORT text and turns the parts into endpoints. parse_host_port looks at the text
 * alone and reports bad input as parse_error_t. resolve hands host and port to detail::lookup,
 * which asks the system, and turns an empty answer into an exception, so a returned list has at
 * least one endpoint.
 */
#include <vexo/resolve.hpp>

#include <algorithm>
#include <string>

#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

#include "sockaddr.hpp"

namespace vexo {

namespace {

[[noreturn]] void throw_bad(std::string const& text, std::string const& why) {
    throw parse_error_t("vexo: \"" + text + "\" is not HOST:PORT: " + why);
}

}  // namespace

host_port_t parse_host_port(std::string const& text) {
    std::size_t const colon = text.rfind(':');
    // "[::1]": the last colon is the address's own.
    bool const bracketed_without_port = !text.empty() && text.front() == '[' &&
                                        text.find(']') != std::string::npos &&
                                        text.find(']') > colon;
    if (colon == std::string::npos || bracketed_without_port) {
        throw_bad(text, "no port");
    }
    host_port_t result;
    result.host = text.substr(0, colon);
    if (!result.host.empty() && result.host.front() == '[') {
        // A size below 3 means nothing stands between the brackets, as in "[]:80"; a last
        // character other than the bracket catches "[::1]x:80".
        if (result.host.size() < 3 || result.host.back() != ']') {
            throw_bad(text, "an IPv6 address stands in brackets, as [::1]:11265");
        }
        result.host = result.host.substr(1, result.host.size() - 2);
    } else if (result.host.find(':') != std::string::npos) {
        throw_bad(text, "an IPv6 address stands in brackets, as [::1]:11265");
    }
    if (result.host.empty()) {
        throw_bad(text, "no host");
    }
    std::string const port = text.substr(colon + 1);
    // The order matters: at most five characters, all of them digits, keep std::stoul from
    // throwing or overflowing, so 99999 is the largest value compared. Leading zeros pass, and
    // "00080" gives 80.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535) {
        throw_bad(text, "the port is a decimal number from 0 to 65535");
    }
    result.port = static_cast<std::uint16_t>(std::stoul(port));
    return result;
}

std::vector<endpoint_t> resolve(host_port_t const& where) {
    std::string const what = "vexo: cannot resolve " + where.host;
    // c_str() would end the name at its first null character, and a different, shorter host would
    // be looked up.
    if (where.host.find('\0') != std::string::npos) {
        throw network_error_t(network_errc::host_not_found, what);
    }
    std::vector<endpoint_t> result = detail::lookup(where.host.c_str(), where.port, what);
    if (result.empty()) {
        throw network_error_t(network_errc::host_not_found, what);
    }
    return result;
}

}  // namespace vexo
