/*
 * Compares the common session settings and maps them to and from a tuple, all through the member
 * list beside the struct, so a member added to that list needs no change here.
 */
#include <encbase/common_session_params.hpp>

#include <utility>

namespace encbase {

bool common_session_params_t::operator==(common_session_params_t const& other) const noexcept {
    return vexo::members_equal(*this, other);
}

bool common_session_params_t::operator!=(common_session_params_t const& other) const noexcept {
    // Defined through == so that the two cannot disagree.
    return !(*this == other);
}

}  // namespace encbase

namespace vexo {

encbase::common_session_params_tuple_t tuple_mapping_t<encbase::common_session_params_t>::to_tuple(
    encbase::common_session_params_t value) noexcept {
    return members_to_tuple(value);
}

encbase::common_session_params_t tuple_mapping_t<encbase::common_session_params_t>::from_tuple(
    encbase::common_session_params_tuple_t t) noexcept {
    return members_from_tuple<encbase::common_session_params_t>(std::move(t));
}

}  // namespace vexo
