#pragma once

// Names of services, as users write them, to endpoints.

#include <cstdint>
#include <string>
#include <vector>

#include <vexo/endpoint.hpp>
#include <vexo/export.hpp>

namespace vexo {

// "HOST:PORT" taken apart.
struct host_port_t {
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
};

// Takes apart "localhost:11265", "127.0.0.1:11265" or "[::1]:11265". The
// port is decimal, 0 to 65535; an IPv6 address stands in brackets. Anything
// else raises parse_error_t saying what is wrong.
VEXO_EXPORT host_port_t parse_host_port(std::string const& text);

// The endpoints that `host` (a name or an address) has at `port`, in the
// resolver's order, each once. network_error_t when there are none: code
// network_errc::host_not_found when the name is unknown, resolver_failed for
// a failure that may pass (the resolver's text is in the message).
VEXO_EXPORT std::vector<endpoint_t> resolve(host_port_t const& where);

}  // namespace vexo
