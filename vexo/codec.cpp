/*
 * Builds the codec's error texts and throws them: parse_error_t for input the reader refuses,
 * std::length_error for a value too long to write. The wording "offset N" matters beyond the text,
 * as with_member finds the member's name through it.
 */
#include <vexo/codec.hpp>

#include <string>

namespace vexo::detail {

namespace {

std::string bytes_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

// Raised while sizing, before the output grows; the later cast of the length to 32 bits relies on
// it.
void throw_too_long(std::size_t size) {
    throw std::length_error("vexo::encode: a byte string of " + std::to_string(size) +
                            " bytes is longer than the 4294967295 that its length field holds");
}

void throw_truncated(std::size_t offset, std::size_t needed, std::size_t remaining) {
    throw parse_error_t("vexo::decode: truncated input at offset " + std::to_string(offset) +
                        ": needs " + bytes_text(needed) + ", " + bytes_text(remaining) + " left");
}

void throw_bad_flag(std::size_t offset, std::uint8_t byte, char const* what) {
    throw parse_error_t("vexo::decode: " + std::string(what) + " byte at offset " +
                        std::to_string(offset) + " is " + std::to_string(byte) + ", not 0 or 1");
}

// The offset is the length field's own, but `remaining` counts from after it: 10 bytes starting
// with length 9 give offset 0 and 6 bytes left.
void throw_bad_length(std::size_t offset, std::size_t length, std::size_t remaining) {
    throw parse_error_t("vexo::decode: byte string length " + std::to_string(length) +
                        " at offset " + std::to_string(offset) + " exceeds the " +
                        bytes_text(remaining) + " left");
}

void throw_left_over(std::size_t offset, std::size_t count) {
    throw parse_error_t("vexo::decode: " + bytes_text(count) +
                        " left over after the value, at offset " + std::to_string(offset));
}

}  // namespace vexo::detail
