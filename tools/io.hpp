#pragma once

// Reading the tool's input and writing its output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/bytes.hpp>

namespace encwire_tool {

using vexo::bytes_t;

// The most input the tool reads: a frame at the reply limit, as hex text,
// with room for white space.
inline constexpr std::size_t max_input = std::size_t{64} * 1024 * 1024;

// The whole of FILE, or of standard input for "" or "-". input_error_t when
// it cannot be read, is a directory, or holds more than max_input bytes.
std::string read_input(std::string const& file);

// JSON text, strictly: input_error_t for empty input, text that is no JSON,
// or an object with a member twice, in words of the tool's own.
nlohmann::ordered_json parse_json(std::string const& text);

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
