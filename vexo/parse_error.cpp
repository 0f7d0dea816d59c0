#include <vexo/parse_error.hpp>

namespace vexo {

parse_error_t::parse_error_t(std::string const& message) : std::runtime_error(message) {}

// Out of line so that the vtable and type information live in libvexo alone,
// and a parse error thrown by one library is caught by type in another.
parse_error_t::~parse_error_t() = default;

}  // namespace vexo
