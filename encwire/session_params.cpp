#include <encwire/encwire.hpp>

#include <type_traits>
#include <utility>

namespace encwire {

session_params_t::session_params_t() = default;

// Member by member, `common` first through encbase's assignments. Moving a
// setting copies it, as they are all trivially copyable: a moved-from value
// keeps its settings.
session_params_t& session_params_t::operator=(session_params_t const& other) = default;

session_params_t& session_params_t::operator=(session_params_t&& other) noexcept(
    std::is_nothrow_move_assignable_v<encbase::common_session_params_t>) = default;

bool session_params_t::operator==(session_params_t const& other) const {
    // In list order, stopping at the first difference; a set optional never
    // equals an empty one.
    return vexo::members_equal(*this, other);
}

}  // namespace encwire

namespace vexo {

encwire::session_params_tuple_t tuple_mapping_t<encwire::session_params_t>::to_tuple(
    encwire::session_params_t value) {
    return members_to_tuple(value);
}

// `common` through encbase's copy assignment, then each setting; every
// member comes from the tuple.
encwire::session_params_t tuple_mapping_t<encwire::session_params_t>::from_tuple(
    encwire::session_params_tuple_t t) {
    return members_from_tuple<encwire::session_params_t>(std::as_const(t));
}

}  // namespace vexo
