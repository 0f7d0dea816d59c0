#pragma once

#include <stdexcept>
#include <string>

#include <vexo/export.hpp>

namespace vexo {

// Input that cannot be turned into a value: a malformed encoding, or a number
// that names no enumerator.
class VEXO_EXPORT parse_error_t : public std::runtime_error {
  public:
    explicit parse_error_t(std::string const& message);
    parse_error_t(parse_error_t const&) = default;
    parse_error_t& operator=(parse_error_t const&) = default;
    ~parse_error_t() override;
};

}  // namespace vexo
