#include <encwire/encwire.hpp>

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

}  // namespace

session_params_t::session_params_t() = default;

session_params_t& session_params_t::operator=(session_params_t const& other) {
    common = other.common;
    tie_settings(*this) = tie_settings(other);
    return *this;
}

session_params_t& session_params_t::operator=(session_params_t&& other) noexcept(
    std::is_nothrow_move_assignable_v<encbase::common_session_params_t>) {
    // encbase decides what moving its part means.
    common = std::move(other.common);  // NOLINT(performance-move-const-arg)
    // Moving a trivially copyable setting copies it: the source keeps its
    // values.
    tie_settings(*this) = tie_settings(std::as_const(other));
    return *this;
}

bool session_params_t::operator==(session_params_t const& other) const {
    // Tuples compare element by element and stop at the first difference; a
    // set optional never equals an empty one.
    return common == other.common && tie_settings(*this) == tie_settings(other);
}

}  // namespace encwire

namespace vexo {

encwire::session_params_tuple_t tuple_mapping_t<encwire::session_params_t>::to_tuple(
    encwire::session_params_t value) {
    // NOLINTNEXTLINE(performance-move-const-arg): encbase decides what moving means.
    return std::tuple_cat(std::forward_as_tuple(std::move(value.common)),
                          encwire::tie_settings(value));
}

encwire::session_params_t tuple_mapping_t<encwire::session_params_t>::from_tuple(
    encwire::session_params_tuple_t t) {
    encwire::session_params_t value;
    std::apply(
        [&value](auto const& common, auto const&... settings) {
            value.common = common;
            encwire::tie_settings(value) = std::forward_as_tuple(settings...);
        },
        t);
    return value;
}

}  // namespace vexo
