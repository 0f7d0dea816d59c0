#pragma once

// The fastest hand-written writer of session_params_t's layout, the yardstick
// of vexo::encode in encwire-bench and in the client-built benchmark
// (bench/consumer/). Only the installed headers: that one builds it too.

#include <encwire/encwire.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace encwire_bench::hand_written {

template <class U>
std::uint8_t* put(std::uint8_t* out, U value) {
    static_assert(std::is_unsigned_v<U>);
    std::memcpy(out, &value, sizeof value);  // little-endian host
    return out + sizeof value;
}

template <class U>
std::uint8_t* put(std::uint8_t* out, std::optional<U> const& value) {
    *out++ = value ? 1 : 0;
    if (value) {
        if constexpr (std::is_same_v<U, bool>) {
            *out++ = *value ? 1 : 0;
        } else {
            out = put(out, *value);
        }
    }
    return out;
}

template <class U>
std::size_t optional_size(std::optional<U> const& value) {
    return value ? sizeof(U) : 0;
}

// The size known up front, one allocation, every field stored through a
// pointer.
[[gnu::noinline]] inline std::vector<std::uint8_t> encode(encwire::session_params_t const& p) {
    std::size_t const size = 39 + optional_size(p.opt_flag_1) + optional_size(p.opt_u16_1) +
                             optional_size(p.opt_flag_2) + optional_size(p.opt_u16_2) +
                             optional_size(p.opt_u16_3) + optional_size(p.opt_u16_4) +
                             optional_size(p.opt_u32_1) + optional_size(p.opt_u32_2) +
                             optional_size(p.opt_u32_3) + optional_size(p.opt_u32_4) +
                             optional_size(p.opt_u32_5) + optional_size(p.opt_u32_6);
    std::vector<std::uint8_t> bytes(size);
    std::uint8_t* out = bytes.data();
    out = put(out, p.common.timescale);
    out = put(out, p.common.bitrate);
    out = put(out, p.common.width);
    out = put(out, p.common.height);
    out = put(out, p.common.frame_rate_num);
    out = put(out, p.common.frame_rate_den);
    *out++ = p.flag ? 1 : 0;
    out = put(out, static_cast<std::uint32_t>(p.profile));
    out = put(out, p.u16_value);
    out = put(out, p.opt_flag_1);
    out = put(out, p.opt_u16_1);
    out = put(out, p.opt_flag_2);
    out = put(out, p.opt_u16_2);
    out = put(out, p.opt_u16_3);
    out = put(out, p.opt_u16_4);
    out = put(out, p.opt_u32_1);
    out = put(out, p.opt_u32_2);
    out = put(out, p.opt_u32_3);
    out = put(out, p.opt_u32_4);
    out = put(out, p.opt_u32_5);
    put(out, p.opt_u32_6);
    return bytes;
}

}  // namespace encwire_bench::hand_written
