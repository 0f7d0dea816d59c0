#pragma once

// What the gRPC peer answers: the sample headers `encwire serve` answers
// (encwire_common::headers_for), byte for byte, built from the protobuf
// request itself, as a gRPC service of the same job would.

#include <cstdint>
#include <string>

#include "proto/messages.pb.h"

namespace encwire_bench {

inline void answer_of(SessionParams const& p, SampleHeaders& h) {
    auto const byte = [](std::uint32_t value, int shift) {
        return static_cast<char>(static_cast<std::uint8_t>(value >> shift));
    };
    auto const& c = p.common();
    h.set_header_1(std::string{0x40, 0x01, 0x0C, 0x01});
    h.set_header_2(std::string{
        0x42, 0x01, 0x01, static_cast<char>(static_cast<std::uint8_t>(p.profile())),
        byte(c.width(), 0), byte(c.width(), 8), byte(c.height(), 0), byte(c.height(), 8)});
    h.set_header_3(std::string{0x44, 0x01, byte(c.bitrate(), 0), byte(c.bitrate(), 8),
                               byte(c.bitrate(), 16), byte(c.bitrate(), 24),
                               byte(p.u16_value(), 0)});
}

}  // namespace encwire_bench
