#pragma once

// Which member of a message an offset in its encoding falls in, from the
// message's member list: for decode errors that name the member as well as
// the offset.

#include <cstddef>
#include <string>

#include <vexo/bytes.hpp>

namespace encwire_tool {

// "common.width", "flag", "opt_u32_1", "header_2", ... for an offset in an
// encoding of session_params_t or sample_headers_t as far as `wire` goes; ""
// past its members.
std::string session_params_member_at(vexo::bytes_t const& wire, std::size_t offset);
std::string sample_headers_member_at(vexo::bytes_t const& wire, std::size_t offset);

// `message` with the member named after its "offset N": "... at offset 20
// (flag) is 2, not 0 or 1". Unchanged when it names no offset.
std::string with_member(std::string const& message, vexo::bytes_t const& wire,
                        std::string (*member_at)(vexo::bytes_t const&, std::size_t));

}  // namespace encwire_tool
