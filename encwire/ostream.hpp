#pragma once

// One-line text forms for logs, so that a service writes `log << params`:
//   profile_t          MAIN10 (its to_string)
//   session_params_t   {common {...}, flag false, profile MAIN10, u16_value 30,
//                       opt_u32_1 4000}: empty optionals are left out
//   sample_headers_t   {header_1 4 bytes 40010c01, header_2 1048576 bytes
//                       1111111111111111..., header_3 0 bytes}: sizes and at
//                       most the first 8 bytes in hex, never the whole

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include <encbase/ostream.hpp>
#include <encwire/encwire.hpp>

namespace encwire {

inline std::ostream& operator<<(std::ostream& out, profile_t profile) {
    return out << to_string(profile);
}

namespace ostream_detail {

template <class T>
void print_setting(std::ostream& out, char const* name, std::optional<T> const& setting) {
    if (!setting) {
        return;
    }
    out << ", " << name << ' ';
    if constexpr (std::is_same_v<T, bool>) {
        out << (*setting ? "true" : "false");
    } else {
        out << *setting;
    }
}

inline void print_header(std::ostream& out, char const* name,
                         std::vector<std::uint8_t> const& bytes) {
    constexpr std::size_t shown = 8;
    static constexpr char digits[] = "0123456789abcdef";
    out << name << ' ' << bytes.size() << (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) {
        out << ' ';
    }
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        out << digits[bytes[i] >> 4] << digits[bytes[i] & 0xF];
    }
    if (bytes.size() > shown) {
        out << "...";
    }
}

}  // namespace ostream_detail

inline std::ostream& operator<<(std::ostream& out, session_params_t const& value) {
    out << "{common " << value.common << ", flag " << (value.flag ? "true" : "false")
        << ", profile " << value.profile << ", u16_value " << value.u16_value;
    using ostream_detail::print_setting;
    print_setting(out, "opt_flag_1", value.opt_flag_1);
    print_setting(out, "opt_u16_1", value.opt_u16_1);
    print_setting(out, "opt_flag_2", value.opt_flag_2);
    print_setting(out, "opt_u16_2", value.opt_u16_2);
    print_setting(out, "opt_u16_3", value.opt_u16_3);
    print_setting(out, "opt_u16_4", value.opt_u16_4);
    print_setting(out, "opt_u32_1", value.opt_u32_1);
    print_setting(out, "opt_u32_2", value.opt_u32_2);
    print_setting(out, "opt_u32_3", value.opt_u32_3);
    print_setting(out, "opt_u32_4", value.opt_u32_4);
    print_setting(out, "opt_u32_5", value.opt_u32_5);
    print_setting(out, "opt_u32_6", value.opt_u32_6);
    return out << '}';
}

inline std::ostream& operator<<(std::ostream& out, sample_headers_t const& value) {
    out << '{';
    ostream_detail::print_header(out, "header_1", value.header_1);
    out << ", ";
    ostream_detail::print_header(out, "header_2", value.header_2);
    out << ", ";
    ostream_detail::print_header(out, "header_3", value.header_3);
    return out << '}';
}

}  // namespace encwire
