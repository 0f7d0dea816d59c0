#pragma once

#include <stdexcept>
#include <string>

#include <vexo/export.hpp>

namespace vexo {

// A failure of the operating system's network interface: a resolver error, a
// socket that cannot be bound, connected, read or written.
class VEXO_EXPORT network_error_t : public std::runtime_error {
  public:
    explicit network_error_t(std::string const& message);
    network_error_t(network_error_t const&) = default;
    network_error_t& operator=(network_error_t const&) = default;
    ~network_error_t() override;
};

}  // namespace vexo
