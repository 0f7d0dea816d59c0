#pragma once

// What the tool's service answers. The sample headers stand in for an
// encoder's VPS, SPS and PPS and depend on the request alone, so that equal
// requests get equal replies on any connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <encwire/encwire.hpp>

namespace encwire_tool {

encwire::sample_headers_t headers_for(encwire::session_params_t const& params);

// Appends the reply frame to the request whose payload is the `size` bytes
// at `request`: the headers, or the rejection of a request that does not
// decode. Returns the rejection's text, or nothing when it was accepted.
std::string answer(std::uint8_t const* request, std::size_t size, std::vector<std::uint8_t>& out);

}  // namespace encwire_tool
