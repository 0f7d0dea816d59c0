#pragma once

// What the tool's service answers. The sample headers stand in for an
// encoder's VPS, SPS and PPS and depend on the request alone, so that equal
// requests get equal replies on any connection.

#include <cstdint>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <vexo/bytes.hpp>

namespace encwire_tool {

encwire::sample_headers_t headers_for(encwire::session_params_t const& params);

// Appends the reply frame to the request whose payload is `request`: the
// headers, or the refusal of a request that parse_request does not take.
// Returns the reply's status: ok, or the refusal's.
encwire::reply_status_t answer(vexo::byte_view_t request, std::vector<std::uint8_t>& out);

}  // namespace encwire_tool
