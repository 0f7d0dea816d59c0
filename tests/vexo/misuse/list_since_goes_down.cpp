// Must not compile: a member listed after one of a later version. The error
// names the member.
#include <cstdint>
#include <optional>
#include <tuple>

#include <vexo/members.hpp>

struct probe_t {
    std::uint32_t first = 0;
    std::optional<std::uint16_t> second;
    std::optional<std::uint16_t> third;
};

template <>
struct vexo::member_list_t<probe_t> {
    static constexpr char const* name = "probe_t";
    static constexpr auto members =
        std::make_tuple(member("first", &probe_t::first), member("second", &probe_t::second, 3),
                        member("third", &probe_t::third, 2));
};
static_assert(vexo::member_list_agrees<probe_t>());

int main() {}
