#pragma once

// Reading the tool's input and writing its output.

#include <cstdint>
#include <string>
#include <vector>

namespace encwire_tool {

using bytes_t = std::vector<std::uint8_t>;

// The whole of FILE, or of standard input for "" or "-". input_error when
// it cannot be read.
std::string read_input(std::string const& file);

// Bytes as one line of lowercase hex, without the newline.
std::string to_hex(bytes_t const& bytes);
// Hex text back to bytes, white space ignored, either case. input_error for
// a digit that is no hex digit or an odd count.
bytes_t from_hex(std::string const& text);

// Writes everything to standard output and flushes it; a failed write is a
// system failure.
void write_output(std::string const& data);

}  // namespace encwire_tool
