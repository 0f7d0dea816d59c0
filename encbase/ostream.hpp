#pragma once

// A one-line text form for logs: `log << params.common` writes
//   {timescale 90000, bitrate 5000000, 1920x1080, 30/1 fps}

#include <ostream>

#include <encbase/common_session_params.hpp>

namespace encbase {

inline std::ostream& operator<<(std::ostream& out, common_session_params_t const& value) {
    return out << "{timescale " << value.timescale << ", bitrate " << value.bitrate << ", "
               << value.width << 'x' << value.height << ", " << value.frame_rate_num << '/'
               << value.frame_rate_den << " fps}";
}

}  // namespace encbase
