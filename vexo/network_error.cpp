#include <vexo/network_error.hpp>

namespace vexo {

network_error_t::network_error_t(std::string const& message) : std::runtime_error(message) {}

network_error_t::~network_error_t() = default;

}  // namespace vexo
