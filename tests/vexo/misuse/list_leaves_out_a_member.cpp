// Must not compile: the struct has a member after the last one its list
// names. The error names that last listed member.
#include <cstdint>
#include <optional>
#include <tuple>

#include <vexo/members.hpp>

struct probe_t {
    std::uint32_t first = 0;
    std::uint16_t second = 0;
    std::optional<std::uint32_t> added = 0;  // not listed
};

template <>
struct vexo::member_list_t<probe_t> {
    static constexpr char const* name = "probe_t";
    static constexpr auto members =
        std::make_tuple(member("first", &probe_t::first), member("second", &probe_t::second));
};
static_assert(vexo::member_list_agrees<probe_t>());

int main() {}
