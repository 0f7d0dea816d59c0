#pragma once

// Reading the tool's input and writing its output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <encwire/json_reader.hpp>
#include <nlohmann/json.hpp>
#include <vexo/bytes.hpp>

namespace encwire_tool {

using vexo::bytes_t;

// The most input the tool reads: a frame at the reply limit, as hex text,
// with room for white space.
inline constexpr std::size_t max_input = std::size_t{64} * 1024 * 1024;

// The whole of FILE, or of standard input for "" or "-". input_error_t when
// it cannot be read, is a directory, or holds more than `limit` bytes, the
// message then ending in `why` ("the most the tool reads"). Reading stops
// there: no more than the limit and one read are held.
std::string read_input(std::string const& file, std::size_t limit = max_input,
                       std::string const& why = "the most the tool reads");

// read_input of FILE within limits.max_bytes, then encwire::parse_json.
nlohmann::ordered_json read_json(std::string const& file, encwire::json_limits_t const& limits);

// Bytes as one line of lowercase hex, without the newline.
std::string to_hex(bytes_t const& bytes);
// Hex text back to bytes, either case; spaces, tabs and line ends (CR LF
// too) are ignored, as in `xxd -p` output. input_error_t for a character that
// is no hex digit, counted from 1, or an odd number of digits.
bytes_t from_hex(std::string const& text);

// `text` with every byte that a terminal would act on (control codes,
// escape sequences, bytes above 0x7e) written as \xNN, or \n, \t, \r: for
// text that a peer or a user chose.
std::string printable(std::string const& text);

// Writes everything to standard output and flushes it; a failed write is a
// system failure.
void write_output(std::string const& data);

}  // namespace encwire_tool
