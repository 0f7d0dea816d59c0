/*
 * Compares session settings field by field and converts them to and from the tuple form that vexo
 * maps. Both conversions list the fields in the same order, which has to match the tuple type and
 * the wire order.
 */
#include <encbase/common_session_params.hpp>

namespace encbase {

bool common_session_params_t::operator==(common_session_params_t const& other) const noexcept {
    return timescale == other.timescale && bitrate == other.bitrate && width == other.width &&
           height == other.height && frame_rate_num == other.frame_rate_num &&
           frame_rate_den == other.frame_rate_den;
}

bool common_session_params_t::operator!=(common_session_params_t const& other) const noexcept {
    return !(*this == other);
}

}  // namespace encbase

namespace vexo {

encbase::common_session_params_tuple_t tuple_mapping_t<encbase::common_session_params_t>::to_tuple(
    encbase::common_session_params_t value) noexcept {
    return {value.timescale, value.bitrate,        value.width,
            value.height,    value.frame_rate_num, value.frame_rate_den};
}

encbase::common_session_params_t tuple_mapping_t<encbase::common_session_params_t>::from_tuple(
    encbase::common_session_params_tuple_t t) noexcept {
    encbase::common_session_params_t value;
    // std::tie builds a tuple of references, so this assignment fills the fields directly.
    // Neighbours such as width and height share a type, so swapping them would still compile.
    std::tie(value.timescale, value.bitrate, value.width, value.height, value.frame_rate_num,
             value.frame_rate_den) = t;
    return value;
}

}  // namespace vexo
