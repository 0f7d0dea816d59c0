#pragma once

// Reading the tool's input and writing its output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <encwire/protocol.hpp>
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

// What the JSON text of one message type may hold, so that reading any text
// costs in proportion to the message, not to max_input.
struct json_limits_t {
    char const* type_name;  // the top of the text in messages: "session_params_t"
    std::size_t max_bytes;  // the text's size
};

// The deepest message nests 2 levels (a session and its common part); 2
// more let a value of the wrong shape still get its member's own message.
inline constexpr std::size_t json_max_depth = 4;
// Values of any kind, members' and array elements' together; a session has
// 29. Bounds the tree however the text is shaped.
inline constexpr std::size_t json_max_values = 1024;
// No message has a member with a longer name; one longer is unknown, and
// reading stops at it.
inline constexpr std::size_t json_max_name = 64;
// No member takes a longer number; one longer is refused before it is
// converted, which would cost in proportion to its length several times.
inline constexpr std::size_t json_max_number = 64;

// A session's JSON is under 1 KiB with every member set and indented; 64 KiB
// leaves room for any layout.
inline constexpr json_limits_t session_params_json = {"session_params_t", std::size_t{64} * 1024};
// Headers are hex, two digits a byte: the largest that a reply can carry
// (the reply limit less its status byte and the three 4-byte lengths), and
// the same room as a session's for the rest.
inline constexpr json_limits_t sample_headers_json = {
    "sample_headers_t", 2 * (encwire::reply_limit - 1 - 3 * 4) + std::size_t{64} * 1024};

// JSON text, strictly and within `limits`, checked as it is read, before any
// tree is built past them: input_error_t for empty input, text that is no
// JSON, more than max_bytes, nesting deeper than json_max_depth, more than
// json_max_values values, an object with a member twice, a member name above
// json_max_name bytes, a number above json_max_number characters or beyond
// a double's range; messages name the member, in words of the tool's own.
nlohmann::ordered_json parse_json(std::string const& text, json_limits_t const& limits);

// read_input of FILE within limits.max_bytes, then parse_json.
nlohmann::ordered_json read_json(std::string const& file, json_limits_t const& limits);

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
