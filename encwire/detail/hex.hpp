#pragma once

// Hex text of bytes and of fingerprints, for the JSON and text forms, the
// protocol's messages and the tool: one place.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace encwire::detail {

// The first `most` bytes as lowercase hex.
inline std::string to_hex(std::vector<std::uint8_t> const& bytes,
                          std::size_t most = static_cast<std::size_t>(-1)) {
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t const count = bytes.size() < most ? bytes.size() : most;
    std::string text(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return text;
}

// The value of a hex digit of either case, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "0x0533ef0d": a layout fingerprint as messages and the dissector write it.
inline std::string hex32(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace encwire::detail
