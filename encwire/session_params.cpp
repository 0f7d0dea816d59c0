#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>

#include <tuple>
#include <type_traits>
#include <utility>

namespace encwire {

namespace {

// Members 1 to 15, in order. They are all trivially copyable.
template <class Params>
auto tie_settings(Params& p) {
    return std::tie(p.flag, p.profile, p.u16_value, p.opt_flag_1, p.opt_u16_1, p.opt_flag_2,
                    p.opt_u16_2, p.opt_u16_3, p.opt_u16_4, p.opt_u32_1, p.opt_u32_2, p.opt_u32_3,
                    p.opt_u32_4, p.opt_u32_5, p.opt_u32_6);
}

// The types of `common` and the tied settings: the wire tuple's, if
// tie_settings misses no member.
template <class... Settings>
std::tuple<encbase::common_session_params_t, std::remove_reference_t<Settings>...> with_common(
    std::tuple<Settings...> const&);

// A setting taken from the tuple that a reader has just filled field by
// field. An optional is taken part by part, at the widths it was stored:
// copied whole, its parts are loaded back as one, which stalls store
// forwarding.
template <class T>
void set_from(T& member, T const& element) {
    member = element;
}

template <class T>
void set_from(std::optional<T>& member, std::optional<T> const& element) {
    if (element.has_value()) {
        member.emplace(*element);
    } else {
        member.reset();
    }
}

}  // namespace

session_params_t::session_params_t() = default;

// Member by member, `common` first through encbase's assignments. Moving a
// setting copies it, as they are all trivially copyable: a moved-from value
// keeps its settings.
session_params_t& session_params_t::operator=(session_params_t const& other) = default;

session_params_t& session_params_t::operator=(session_params_t&& other) noexcept(
    std::is_nothrow_move_assignable_v<encbase::common_session_params_t>) = default;

bool session_params_t::operator==(session_params_t const& other) const {
    // Tuples compare element by element and stop at the first difference; a
    // set optional never equals an empty one.
    return common == other.common && tie_settings(*this) == tie_settings(other);
}

}  // namespace encwire

namespace vexo {

// The mapping below and tie_settings are written out; the member list is what
// the JSON, text and tool forms read. A member added to one and not the
// others stops here.
static_assert(std::is_same_v<encwire::session_params_tuple_t,
                             encwire::detail::member_types_t<encwire::session_params_t>>,
              "session_params_tuple_t and the member list of session_params_t disagree");
static_assert(std::is_same_v<encwire::session_params_tuple_t,
                             decltype(encwire::with_common(encwire::tie_settings(
                                 std::declval<encwire::session_params_t&>())))>,
              "tie_settings leaves out or reorders a member of session_params_t");

encwire::session_params_tuple_t tuple_mapping_t<encwire::session_params_t>::to_tuple(
    encwire::session_params_t value) {
    // NOLINTNEXTLINE(performance-move-const-arg): encbase decides what moving means.
    return {std::move(value.common), value.flag,      value.profile,    value.u16_value,
            value.opt_flag_1,        value.opt_u16_1, value.opt_flag_2, value.opt_u16_2,
            value.opt_u16_3,         value.opt_u16_4, value.opt_u32_1,  value.opt_u32_2,
            value.opt_u32_3,         value.opt_u32_4, value.opt_u32_5,  value.opt_u32_6};
}

encwire::session_params_t tuple_mapping_t<encwire::session_params_t>::from_tuple(
    encwire::session_params_tuple_t t) {
    encwire::session_params_t value;
    std::apply(
        [&value](auto const& common, auto const&... settings) {
            value.common = common;
            std::apply([&](auto&... members) { (encwire::set_from(members, settings), ...); },
                       encwire::tie_settings(value));
        },
        t);
    return value;
}

}  // namespace vexo
