#pragma once

// The fastest hand-written writer of session_params_t's layout, the yardstick
// of vexo::encode in encwire-bench and in the client-built benchmark
// (bench/consumer/). Only the installed headers: that one builds it too.

#include <encwire/encwire.hpp>

#include <algorithm>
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

// Every field stored through a pointer into a buffer on the stack, then one
// allocation of exactly the bytes written, copied in once: a vector made at
// its size would be zeroed first. The members of version 1; members
// of later versions are the codec's alone (see same_as_codec).
[[gnu::noinline]] inline std::vector<std::uint8_t> encode(encwire::session_params_t const& p) {
    // No member's encoding is larger than the member itself.
    std::uint8_t buffer[sizeof(encwire::session_params_t)];
    std::uint8_t* out = buffer;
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
    out = put(out, p.opt_u32_6);
    return {buffer, out};
}

// Whether the hand-written bytes are the codec's: all of them while the
// request is at version 1, whose members this writer writes; their start
// once members have been added (the codec writes those after the others).
inline bool same_as_codec(std::vector<std::uint8_t> const& hand,
                          std::vector<std::uint8_t> const& codec) {
    if (vexo::latest_since<encwire::session_params_t>() == 1) {
        return hand == codec;
    }
    return hand.size() < codec.size() && std::equal(hand.begin(), hand.end(), codec.begin());
}

}  // namespace encwire_bench::hand_written
