// Must not compile: an enumeration whose underlying type is wider than the
// 32 bits it travels in.
#include <cstdint>
#include <tuple>

#include <vexo/codec.hpp>

enum class wide_t : std::int64_t { one = 1 };

int main() {
    return static_cast<int>(vexo::encode(std::make_tuple(wide_t::one)).size());
}
