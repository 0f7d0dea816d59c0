// Must not compile: a member listed twice. The error names the member.
#include <cstdint>
#include <tuple>

#include <vexo/members.hpp>

struct probe_t {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

template <>
struct vexo::member_list_t<probe_t> {
    static constexpr char const* name = "probe_t";
    static constexpr auto members =
        std::make_tuple(member("first", &probe_t::first), member("second", &probe_t::first));
};
static_assert(vexo::member_list_agrees<probe_t>());

int main() {}
