/*
 * Turns message headers into bytes and back, and raises the errors for messages a reader must
 * refuse. Writing and reading use the same fixed offsets through write_le and read_le, so the
 * layout depends on neither the host's byte order nor struct padding. Reading checks sizes only;
 * schema, type and version are judged by the decoding templates, which call the throwing functions
 * here once they have found a mismatch.
 */
#include <vexo/message.hpp>

#include <cstdio>

namespace vexo {

namespace {

// Byte i supplies the bits from 8 * i up: 0x34 0x12 at width 2 gives 0x1234. The width must not
// exceed 4, since shifting a 32-bit value by 32 or more is undefined.
std::uint32_t read_le(std::uint8_t const* data, std::size_t width) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint32_t{data[i]} << (8 * i);
    }
    return value;
}

void write_le(std::uint8_t* out, std::uint32_t value, std::size_t width) noexcept {
    for (std::size_t i = 0; i < width; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::string hex32(std::uint32_t value) {
    // Two characters for 0x, eight digits and the terminating null.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

std::string named(message_header_t const& header) {
    return "message type " + std::to_string(header.type) + " version " +
           std::to_string(header.version);
}

}  // namespace

version_error_t::version_error_t(std::string const& message) : parse_error_t(message) {}

version_error_t::~version_error_t() = default;

void write_message_header(std::uint8_t* out, message_header_t const& header) {
    write_le(out, header.schema, 2);
    write_le(out + 2, header.type, 2);
    write_le(out + 4, header.version, 2);
    write_le(out + 6, header.fingerprint, 4);
    write_le(out + 10, header.body_size, 4);
}

message_header_t read_message_header(byte_view_t message) {
    std::uint8_t const* data = message.data;
    std::size_t const size = message.size;
    // Must come first: the reads below take 14 bytes unconditionally, and the subtraction for rest
    // would wrap on a shorter message.
    if (size < message_header_size) {
        throw parse_error_t("vexo: a message of " + std::to_string(size) +
                            " bytes, shorter than its " + std::to_string(message_header_size) +
                            "-byte header");
    }
    message_header_t header;
    header.schema = static_cast<std::uint16_t>(read_le(data, 2));
    header.type = static_cast<std::uint16_t>(read_le(data + 2, 2));
    header.version = static_cast<std::uint16_t>(read_le(data + 4, 2));
    header.fingerprint = read_le(data + 6, 4);
    header.body_size = read_le(data + 10, 4);
    std::size_t const rest = size - message_header_size;
    // Refuses a cut-off body as well as surplus bytes: a 20-byte message must announce exactly 6.
    if (header.body_size != rest) {
        throw parse_error_t("vexo: a message header gives a body of " +
                            std::to_string(header.body_size) + " bytes, and " +
                            std::to_string(rest) + " follow it");
    }
    return header;
}

namespace detail {

void throw_other_message(message_header_t const& header, std::uint16_t schema, std::uint16_t type) {
    // The schema is compared first, because a type number is unique only within its schema. When
    // the schemas agree, the type is taken to differ without a check.
    if (header.schema != schema) {
        throw parse_error_t("vexo: not a message of schema " + std::to_string(schema) +
                            ": its header starts with " + std::to_string(header.schema));
    }
    throw parse_error_t("vexo: a message of type " + std::to_string(header.type) + " where type " +
                        std::to_string(type) + " was expected");
}

void throw_bad_version(message_header_t const& header, std::uint16_t own_version,
                       std::uint32_t own_fingerprint) {
    if (header.version == 0) {
        throw version_error_t("vexo: " + named(header) + " is no version; this build reads " +
                              "versions 1 to " + std::to_string(own_version));
    }
    // Every nonzero version is reported as a layout clash, so own_fingerprint has to be the one
    // this build computes for header.version, which may be older than own_version.
    throw version_error_t(
        "vexo: " + named(header) + " has the layout fingerprint " + hex32(header.fingerprint) +
        " where this build, which reads versions 1 to " + std::to_string(own_version) + ", has " +
        hex32(own_fingerprint) + " for it: the two builds disagree on that version's members");
}

}  // namespace detail

}  // namespace vexo
