// The encwire tool run as a user runs it: a separate process, data on its
// standard streams, its exit code.

#include <encwire/detail/hex.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vexo/bytes.hpp>
#include <vexo/codec.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_names.hpp"

namespace {

using encwire_test::framed;
using encwire_test::run_process;

// Set by main() from the command line: the tool under test.
std::string tool;

// The path goes in front as the program to start, and the caller's list is unchanged because
// `args` is a by-value copy. An empty `tool` is only an expectation failure, so the call still
// goes on to run_process; the message tells the person at the terminal which argument was left
// out.
encwire_test::process_result_t run(std::vector<std::string> args, std::string const& input = {}) {
    EXPECT_FALSE(tool.empty()) << "usage: encwire_tool_tests PATH_TO_ENCWIRE";
    args.insert(args.begin(), tool);
    return run_process(args, input);
}

// Through a shell pipe, as a user would chain the commands.
encwire_test::process_result_t shell(std::string const& command, std::string const& input = {}) {
    // The text reaches sh unquoted, so redirections such as `>&-` and pipes work, and so a tool
    // path with spaces would be split into words. For a pipeline, sh reports the exit code of the
    // last command, so a failure of an earlier one has to be noticed through the output or
    // standard error.
    return run_process({"/bin/sh", "-c", command}, input);
}

// "<tool> <first> | <tool> <second>"
std::string piped(std::string const& first, std::string const& second) {
    // Both halves name the same binary. The string is meant for shell(), whose input then becomes
    // the standard input of the first command; the second reads what the first writes.
    std::string command = tool;
    command += ' ';
    command += first;
    command += " | ";
    command += tool;
    command += ' ';
    command += second;
    return command;
}

// `unit` repeated to `size` bytes, the last copy cut.
std::string repeated(std::string const& unit, std::size_t size) {
    // Asked for 65536 bytes of a 5-byte unit, the loop appends 13107 whole copies (65535 bytes)
    // and the last line adds the one byte still wanted. `unit` must not be empty, or the size
    // would not grow and the loop would not end.
    std::string text;
    text.reserve(size);
    while (text.size() + unit.size() <= size) {
        text += unit;
    }
    // What is left is shorter than one unit here, so a single partial copy fills it. When `size`
    // is a multiple of the unit, the remainder is 0 and nothing is appended.
    return text.append(unit, 0, size - text.size());
}

// Default parameters with profile 7 at offset 21, as hex, as protocol
// version 1's bare body of the request's version 1 sent them.
std::string const profile_7 =
    "905f0100404b4c00800738041e000000010000000007000000"
    "1e00000000000000000000000000";

// Gives the tests a text form for `--hex` input, so binary frames can stand in the same string
// field of a case as hand-written hex.
std::string hex_of(vexo::bytes_t const& bytes) {
    return encwire::detail::to_hex(bytes);
}

// The wire form of default parameters with `profile` (7 is none), as this
// build writes them.
vexo::bytes_t session_body(std::uint8_t profile) {
    // Starts from a value that encodes properly and then changes the encoded bytes, so a profile
    // the tool must refuse, such as 7, can be produced without passing it through the encoder.
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    vexo::bytes_t body = vexo::encode(params);
    // The common block takes 4 + 4 + 2 + 2 + 4 + 4 = 20 bytes and the flag one more, which puts
    // the little-endian profile at 21. Only its low byte is replaced; the three above it remain
    // zero, since MAIN10 itself is 2. at() throws if the layout ever became shorter than that.
    body.at(21) = profile;
    return body;
}

// The wire form of headers 40010c01, "" and 44ff.
vexo::bytes_t const headers_body = {4, 0, 0, 0, 0x40, 0x01, 0x0c, 0x01, 0,
                                    0, 0, 0, 2, 0,    0,    0,    0x44, 0xff};

// `body` after `header`, whose body length is set to fit: a frame's payload.
vexo::bytes_t message(vexo::message_header_t header, vexo::bytes_t const& body) {
    // The header is a copy, so the length set here is not seen by the caller, and a length the
    // caller had put in is overwritten. A test that wants a wrong length has to patch the finished
    // bytes, and one that prints the header as JSON has to set body_size itself.
    header.body_size = static_cast<std::uint32_t>(body.size());
    // The vector starts with exactly the room for the header, which is written in place, and the
    // body follows directly. The result has no frame length yet: framed() puts that in front.
    vexo::bytes_t out(vexo::message_header_size);
    vexo::write_message_header(out.data(), header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The version of T this build writes.
template <class T>
constexpr std::uint16_t own_version = vexo::message_traits_t<T>::version;

// "versions 1 to N", as this build's messages about versions say.
std::string const versions_read =
    "versions 1 to " + std::to_string(own_version<encwire::session_params_t>);

// The header this build writes for T, and one of another version or layout.
template <class T>
vexo::message_header_t header_of(std::uint16_t version = vexo::message_traits_t<T>::version,
                                 std::uint32_t fingerprint = vexo::fingerprint<T>()) {
    // Starts with a body length of 0, which message() later replaces. The defaults give the header
    // the tool accepts; passing a version or fingerprint changes just that field, so a failing
    // case differs from a good request in one respect.
    vexo::message_header_t header = vexo::message_header_of<T>(0);
    header.version = version;
    header.fingerprint = fingerprint;
    return header;
}

// A reply's body: its status byte, then `rest`.
vexo::bytes_t reply_body(std::uint8_t status, vexo::bytes_t const& rest) {
    // With an empty `rest` the body is the lone status byte, which is how the cases build a reply
    // with status 5 that carries nothing else.
    vexo::bytes_t body{status};
    body.insert(body.end(), rest.begin(), rest.end());
    return body;
}

// Copies the characters as they are, with no length and no terminating zero: a reply's text runs
// to the end of its body, so the frame or header length is what ends it.
vexo::bytes_t text_bytes(std::string const& text) {
    return {text.begin(), text.end()};
}

// decode --framed's output: `header` (its JSON, or null), then `body` as
// decode prints a bare body, one level deeper.
std::string framed_json(std::string const& header, std::string const& body) {
    // Stopping one character early drops the body's closing newline, which the outer object
    // supplies after its own brace. Writing the bound as `i + 1 < size` also keeps an empty body
    // from wrapping round.
    std::string nested;
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
        nested += body[i];
        // Two spaces go after each inner line break and none before the first line, which already
        // follows `"body": `. So `{`, `  "a": 1`, `}` becomes `{`, `    "a": 1`, `  }`.
        if (body[i] == '\n') {
            nested += "  ";
        }
    }
    // `header` is inserted untouched: header_json() already writes its members four spaces deep,
    // and `null` needs no indentation. Only the body is shifted.
    return "{\n  \"header\": " + header + ",\n  \"body\": " + nested + "\n}\n";
}

// A header's JSON, as framed_json takes it.
std::string header_json(vexo::message_header_t const& header) {
    // Eleven characters are `0x`, eight digits and the terminating zero. The padding to eight
    // digits matters, because the expected output is compared as exact text and a fingerprint may
    // start with zeros.
    char fingerprint[11];
    std::snprintf(fingerprint, sizeof fingerprint, "0x%08x",
                  static_cast<unsigned>(header.fingerprint));
    return "{\n    \"schema\": \"EW\",\n    \"type\": " + std::to_string(header.type) +
           ",\n    \"version\": " + std::to_string(header.version) + ",\n    \"fingerprint\": \"" +
           fingerprint + "\",\n    \"body_length\": " + std::to_string(header.body_size) + "\n  }";
}

// decode's output for session_body(2).
std::string const main10_json = R"({
  "common": {
    "timescale": 90000,
    "bitrate": 5000000,
    "width": 1920,
    "height": 1080,
    "frame_rate_num": 30,
    "frame_rate_den": 1
  },
  "flag": false,
  "profile": "MAIN10",
  "u16_value": 30
}
)";

// Holds values at the edges of their types, 65535 and 4294967295, and optional members that are
// present with false and 0. These must come back as written, whereas main10_json shows that
// optional members without a value are left out.
std::string const params_json = R"({
  "common": {
    "timescale": 90000,
    "bitrate": 8000000,
    "width": 3840,
    "height": 2160,
    "frame_rate_num": 60000,
    "frame_rate_den": 1001
  },
  "flag": true,
  "profile": "MAIN10",
  "u16_value": 30,
  "opt_flag_1": false,
  "opt_u16_1": 0,
  "opt_flag_2": true,
  "opt_u16_2": 2,
  "opt_u16_3": 3,
  "opt_u16_4": 65535,
  "opt_u32_1": 4000,
  "opt_u32_2": 5,
  "opt_u32_3": 6,
  "opt_u32_4": 7,
  "opt_u32_5": 8,
  "opt_u32_6": 4294967295
}
)";

// Matches headers_body byte for byte: three lengths of 4 bytes and 4 + 0 + 2 bytes of content make
// 18. The empty header_2 is in the middle, so its length of 0 must be written and read for
// header_3 to be found.
std::string const headers_json = R"({
  "header_1": "40010c01",
  "header_2": "",
  "header_3": "44ff"
}
)";

// Checks the round trip twice, once with raw bytes between the two processes and once with hex.
// The output is compared with the input text itself, so member order, indentation and the final
// newline are all part of what must not change.
TEST(tool, encode_then_decode_through_a_pipe_gives_the_same_json) {
    struct case_t {
        char const* type;
        std::string const& json;
    };
    for (auto const& c :
         {case_t{"session-params", params_json}, case_t{"sample-headers", headers_json}}) {
        SCOPED_TRACE(c.type);
        std::string const type = c.type;
        // The pipeline's exit code is decode's alone. The check for empty standard error covers
        // encode too, since both commands inherit the shell's.
        auto const result = shell(piped("encode " + type, "decode " + type), c.json);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.json) << "golden JSON: declaration order, 2 spaces, one newline";
        EXPECT_EQ(result.err, "");

        // The first command is given `-` as its file and the second no file at all; both are
        // expected to read standard input. The option is also placed ahead of the type here, while
        // other tests put it after.
        auto const hex =
            shell(piped("encode --hex " + type + " -", "decode --hex " + type), c.json);
        EXPECT_EQ(hex.exit_code, 0) << hex.err;
        EXPECT_EQ(hex.out, c.json);
    }
}

// Pins the encoding itself. A round trip alone would still pass if encode and decode changed in
// the same way.
TEST(tool, encode_writes_the_wire_bytes_and_hex) {
    auto const bytes = run({"encode", "sample-headers"}, headers_json);
    EXPECT_EQ(bytes.exit_code, 0);
    // The length 18 is given because the literal contains zero bytes: built from the pointer
    // alone, the string would end after its first byte.
    EXPECT_EQ(bytes.out, std::string("\x04\0\0\0\x40\x01\x0c\x01\0\0\0\0\x02\0\0\0\x44\xff", 18));
    auto const hex = run({"encode", "sample-headers", "--hex"}, headers_json);
    EXPECT_EQ(hex.out, "0400000040010c01000000000200000044ff\n");
}

// The digits are in mixed case and are split by spaces, a tab and line ends, some of them in the
// middle of the message. The result must equal that of the unbroken lower-case form.
TEST(tool, decode_of_a_captured_frame_in_hex_ignores_white_space) {
    auto const result =
        run({"decode", "--hex", "sample-headers"}, "04000000 40010C01\n00000000 \t02000000 44ff\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, headers_json);
}

// Walks from the outer layers inwards: reading the input, JSON syntax, limits on depth, count and
// length, member types and ranges, hex, wire decoding, and last frames, headers and replies.
// Scripts depend on the shared outcome: code 1, no partial output, and one line that says which
// layer refused.
TEST(tool, bad_input_exits_1_with_one_line_and_nothing_on_standard_output) {
    struct case_t {
        char const* name;
        std::vector<std::string> args;
        std::string input;
        // Only the beginning is compared, so a case can stop before a part that may vary, such as
        // the list of profile names after `(one of `. The single-line check still applies to the
        // whole text.
        std::string message;  // the start of standard error
    };
    // Positions in JSON count from 1: in `{"flag": trux}` the x is byte 13. Depth counts
    // containers: the outer object, common and `[[` make 4, so a third bracket is too deep. For
    // the value count, `[0` and 1022 copies of `,0` are 1023 elements, 1024 with the array itself.
    // When a captured request is read without --framed, its 4-byte length and 14-byte header shift
    // everything, so the profile is taken from body bytes 3 to 6, 00 40 4b 4c, which is
    // 1280000000.
    std::vector<case_t> const cases = {
        {"malformed JSON",
         {"encode", "session-params"},
         "{\"flag\": tru",
         "encwire: the input is not JSON: it ends inside a value\n"},
        {"not JSON",
         {"encode", "session-params"},
         "{\"flag\": trux}",
         "encwire: the input is not JSON: a syntax error at byte 13\n"},
        {"empty input", {"encode", "session-params"}, " \n", "encwire: the input is empty"},
        {"a member twice",
         {"encode", "session-params"},
         R"({"flag": true, "flag": false})",
         "encwire: json: session_params_t: the member \"flag\" appears twice\n"},
        {"a member twice, named where",
         {"encode", "session-params"},
         R"({"common": {"width": 1, "width": 2}})",
         "encwire: json: common: the member \"width\" appears twice\n"},
        {"1e400 names its member",
         {"encode", "session-params"},
         R"({"common": {"width": 1e400}})",
         "encwire: json: common.width: the number 1e400 is out of range\n"},
        {"-1e400 alone names the type",
         {"encode", "sample-headers"},
         "-1e400",
         "encwire: json: sample_headers_t: the number -1e400 is out of range\n"},
        {"nested as deep as allowed: the member's own message",
         {"encode", "session-params"},
         R"({"common": {"width": [[1]]}})",
         "encwire: json: common.width: expected an integer (0 to 65535), got array\n"},
        {"nested one level deeper",
         {"encode", "session-params"},
         R"({"common": {"width": [[[1]]]}})",
         "encwire: json: common.width: nested deeper than 4 levels, deeper than any message\n"},
        {"as many values as allowed",
         {"encode", "session-params"},
         "[0" + repeated(",0", std::size_t{2} * 1022) + "]",  // the array and 1023 elements
         "encwire: json: session_params_t: expected an object, got array\n"},
        {"one value more",
         {"encode", "session-params"},
         "[0" + repeated(",0", std::size_t{2} * 1023) + "]",
         "encwire: json: session_params_t: more than 1024 values, more than any message holds\n"},
        {"a name longer than any member's, quoted in part",
         {"encode", "session-params"},
         "{\"" + std::string(65, 'n') + "\": 1}",
         "encwire: json: session_params_t: unknown member \"" + std::string(40, 'n') +
             "\"... (65 bytes)\n"},
        {"a number as long as allowed",
         {"encode", "session-params"},
         "{\"u16_value\": " + std::string(64, '1') + "}",
         "encwire: json: u16_value: expected an integer (0 to 65535), got number "
         "1.1111111111111112e+63\n"},
        {"a number one character longer",
         {"encode", "session-params"},
         "{\"u16_value\": " + std::string(65, '1') + "}",
         "encwire: json: a number of 65 characters at byte 15, longer than any member takes\n"},
        {"a quote escaped in a string ends nothing",
         {"encode", "session-params"},
         R"({"profile": "MAIN\"10"})",
         R"(encwire: json: profile: unknown profile name "MAIN\"10" (one of )"},
        {"a control byte in a string",
         {"encode", "session-params"},
         "{\"a\x01\": 1}",
         "encwire: the input is not JSON: a syntax error at byte 4\n"},
        {"the input ends inside a string",
         {"encode", "sample-headers"},
         R"({"header_1": "40\")",
         "encwire: the input is not JSON: it ends inside a value\n"},
        {"a session above its cap",
         {"encode", "session-params"},
         std::string(65537, ' '),
         "encwire: standard input holds more than 65536 bytes, the most a session_params_t "
         "takes in JSON\n"},
        {"send reads a session within the same cap",
         {"send", "--to", "127.0.0.1:1"},
         std::string(65537, ' '),
         "encwire: standard input holds more than 65536 bytes, the most a session_params_t "
         "takes in JSON\n"},
        {"a directory",
         {"decode", "session-params", "/"},
         "",
         "encwire: cannot read /: it is a directory\n"},
        {"unknown member",
         {"encode", "session-params"},
         R"({"colour": 1})",
         "encwire: json: session_params_t: unknown member \"colour\"\n"},
        {"out of range",
         {"encode", "session-params"},
         R"({"common": {"width": 70000}})",
         "encwire: json: common.width: 70000 is out of range (0 to 65535)\n"},
        {"profile 7 in JSON",
         {"encode", "session-params"},
         R"({"profile": 7})",
         "encwire: bad encwire::profile_t value 7\n"},
        {"bad hex in JSON",
         {"encode", "sample-headers"},
         R"({"header_1": "4x"})",
         "encwire: json: header_1: character 2 is not a hex digit\n"},
        {"bad hex input",
         {"decode", "--hex", "sample-headers"},
         "0400zz",
         "encwire: bad hex input: character 5 is not a hex digit (hex digits, spaces and line "
         "ends only)\n"},
        {"odd hex input",
         {"decode", "--hex", "sample-headers"},
         "040",
         "encwire: bad hex input: an odd number of hex digits\n"},
        {"truncated wire bytes",
         {"decode", "--hex", "sample-headers"},
         "0400000040010c",
         "encwire: vexo::decode: byte string length 4 at offset 0 (header_1) exceeds the 3 bytes "
         "left\n"},
        {"trailing byte",
         {"decode", "--hex", "sample-headers"},
         "000000000000000000000000ff",
         "encwire: vexo::decode: 1 byte left over after the value, at offset 12\n"},
        {"profile 7 on the wire",
         {"decode", "--hex", "session-params"},
         profile_7,
         "encwire: bad encwire::profile_t value 7\n"},
        {"a bool byte that is 2, named",
         {"decode", "--hex", "session-params"},
         "905f0100404b4c00800738041e00000001000000 02 01000000 1e00 000000000000000000000000",
         "encwire: vexo::decode: bool byte at offset 20 (flag) is 2, not 0 or 1\n"},
        {"a captured frame without --framed: the length read as the first member",
         {"decode", "--hex", "session-params"},
         "27000000 " + profile_7,
         "encwire: bad encwire::profile_t value 0 (the first 4 bytes give the length of the "
         "rest, as in a captured frame: add --framed)\n"},
        {"a frame cut short",
         {"decode", "--hex", "--framed", "session-params"},
         "2c000000 905f",
         "encwire: the input ends inside its frame: it announces 44 bytes, 2 are there\n"},
        {"a byte after the frame",
         {"decode", "--hex", "--framed", "sample-headers"},
         "0c000000 000000000000000000000000 ff",
         "encwire: 1 byte after the frame: one frame is read\n"},
        {"a frame above the request limit",
         {"decode", "--hex", "--framed", "session-params"},
         "01000100",
         "encwire: vexo: a frame of 65537 bytes exceeds the limit of 65536 bytes\n"},
        {"a reply with status 5",
         {"decode", "--hex", "reply"},
         "05",
         "encwire: a reply with status 5, not 0 to 4\n"},
        {"a captured request frame without --framed",
         {"decode", "--hex", "session-params"},
         hex_of(framed(message(header_of<encwire::session_params_t>(), session_body(2)))),
         "encwire: bad encwire::profile_t value 1280000000 (the first 4 bytes give the length of "
         "the rest, as in a captured frame: add --framed)\n"},
        {"a request message without its frame's length",
         {"decode", "--hex", "session-params"},
         hex_of(message(header_of<encwire::session_params_t>(), session_body(2))),
         "encwire: vexo::decode: bool byte at offset 20 (flag) is 76, not 0 or 1 (it starts with a "
         "message header, as a frame's payload does: decode the whole frame, its 4-byte length "
         "first, with --framed)\n"},
        {"a header that gives another body length",
         {"decode", "--hex", "--framed", "session-params"},
         [] {
             // This header's own length stays 0, since message() fills in a copy. It has to be
             // read back from the finished bytes before it can be made wrong by exactly one.
             vexo::message_header_t header = header_of<encwire::session_params_t>();
             vexo::bytes_t request = message(header, session_body(2));
             // One byte more than follows.
             header = vexo::read_message_header({request.data(), request.size()});
             ++header.body_size;
             // Overwrites the header in place and leaves the body alone. framed() then measures
             // the real size, so the frame length is right and the disagreement is solely between
             // the header and what follows it.
             vexo::write_message_header(request.data(), header);
             return hex_of(framed(request));
         }(),
         "encwire: vexo: a message header gives a body of " +
             std::to_string(session_body(2).size() + 1) + " bytes, and " +
             std::to_string(session_body(2).size()) + " follow it\n"},
        {"a request of version 0",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(message(header_of<encwire::session_params_t>(0), session_body(2)))),
         "encwire: vexo: message type 1 version 0 is no version; this build reads " +
             versions_read + "\n"},
        {"a request whose layout disagrees at its version",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(message(header_of<encwire::session_params_t>(
                                   own_version<encwire::session_params_t>, 0x12345678),
                               session_body(2)))),
         "encwire: vexo: message type 1 version " +
             std::to_string(own_version<encwire::session_params_t>) +
             " has the layout fingerprint 0x12345678 where this build"},
        {"a framed request's bad bool byte, named by the body's offset",
         {"decode", "--hex", "--framed", "session-params"},
         [] {
             // Offset 20 is the flag, the first byte after the 20-byte common block. The expected
             // message gives that same 20 although the byte lies 4 + 14 bytes further on in the
             // frame: offsets are counted from the start of the body.
             vexo::bytes_t body = session_body(2);
             body.at(20) = 2;
             return hex_of(framed(message(header_of<encwire::session_params_t>(), body)));
         }(),
         "encwire: vexo::decode: bool byte at offset 20 (flag) is 2, not 0 or 1\n"},
        {"a framed request of protocol version 1, profile 7",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(session_body(7))),
         "encwire: bad encwire::profile_t value 7\n"},
        {"a reply frame read as a request",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(message(header_of<encwire::sample_headers_t>(), reply_body(1, {})))),
         "encwire: a message of type 2 where a session request (type 1) was expected\n"},
        {"a request frame read as a reply",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(framed(message(header_of<encwire::session_params_t>(), session_body(2)))),
         "encwire: a message of type 1 where a reply (type 2) was expected\n"},
        {"a framed reply with status 5",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(framed(message(header_of<encwire::sample_headers_t>(), reply_body(5, {})))),
         "encwire: a reply with status 5, not 0 to 4\n"},
        {"accepted headers of a layout this build does not read: no status 2",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(framed(message(header_of<encwire::sample_headers_t>(1, 0x12345678),
                               reply_body(0, headers_body)))),
         "encwire: the reply's headers: vexo: message type 2 version 1 has the layout fingerprint "
         "0x12345678 where"},
        {"sample headers asked of a reply frame",
         {"decode", "--hex", "--framed", "sample-headers"},
         hex_of(
             framed(message(header_of<encwire::sample_headers_t>(), reply_body(0, headers_body)))),
         "encwire: the frame holds a message of type 2; sample headers travel in a reply, after "
         "its status byte: decode it as reply\n"},
        {"missing file",
         {"decode", "session-params", "/nonexistent/frame.bin"},
         "",
         "encwire: cannot read /nonexistent/frame.bin: No such file or directory\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = run(c.args, c.input);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // compare() limited to the message's length is a starts-with test. If the output is
        // shorter than the message, the shorter text is compared and the result is not 0, so a
        // cut-off message fails too.
        EXPECT_EQ(result.err.compare(0, c.message.size(), c.message), 0) << result.err;
        // The first line break must also be the last character. On empty output both sides would
        // be npos and agree, which is why the comparison above, with its non-empty message, has to
        // stand beside this one.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
}

// The accepted inputs: bare bodies, frames with a header, and the headerless frames of protocol
// version 1, for which the tool prints `"header": null`. Output is compared whole, so these cases
// fix the printed format as well as the decoding.
TEST(tool, decode_reads_captured_frames_and_replies) {
    struct case_t {
        char const* name;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    vexo::bytes_t accepted;
    // append_reply writes the entire frame, length and header included, so the bytes go to the
    // tool under --framed without further wrapping. The headers come from headers_body, which
    // keeps this case and headers_json on the same content.
    encwire::append_reply(accepted, vexo::decode<encwire::sample_headers_t>(headers_body));
    vexo::bytes_t request;
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    encwire::append_request(request, params);
    vexo::bytes_t not_supported;
    // The middle argument chooses the format: with false the frame carries a message header, and
    // with true, as in the rejection below, it is written without one. The expected output shows
    // the difference as a header object in one case and null in the other.
    encwire::append_refusal(
        not_supported,
        encwire::request_error_t(encwire::reply_status_t::version_not_supported, false, "reads 1"));
    vexo::bytes_t old_rejection;
    encwire::append_refusal(
        old_rejection, encwire::request_error_t(encwire::reply_status_t::rejected, true, "no"));
    // A client of a later version: 2 bytes more, which this build skips.
    vexo::bytes_t newer_body = session_body(2);
    // The expected output is main10_json, so the two added bytes must be skipped without
    // complaint. That tolerance depends on the header's higher version: in a bare body, a byte
    // left over after the value is an error.
    newer_body.insert(newer_body.end(), {1, 7});
    // The fingerprint 0x12345678 is accepted here because the version is one above this build's.
    // The same fingerprint at this build's own version is refused in the bad-input test, so both
    // numbers matter to the pair of cases.
    vexo::message_header_t newer = header_of<encwire::session_params_t>(
        static_cast<std::uint16_t>(own_version<encwire::session_params_t> + 1), 0x12345678);
    // Set by hand because header_json() prints this object, while message() puts the length only
    // into its own copy. It counts the two extra bytes as well.
    newer.body_size = static_cast<std::uint32_t>(newer_body.size());
    vexo::message_header_t reply_header = header_of<encwire::sample_headers_t>();
    // One status byte and the 18 bytes of headers_body.
    reply_header.body_size = 19;
    vexo::message_header_t request_header = header_of<encwire::session_params_t>();
    request_header.body_size = static_cast<std::uint32_t>(session_body(2).size());
    vexo::message_header_t refusal_header = header_of<encwire::sample_headers_t>();
    // One status byte and the 7 characters of `reads 1`. A change to that text has to be followed
    // here.
    refusal_header.body_size = 8;
    std::vector<case_t> const cases = {
        {"a captured headers frame of protocol version 1: no header",
         {"decode", "--hex", "--framed", "sample-headers"},
         "12000000 04000000 40010C01\r\n00000000 02000000 44ff\r\n",
         framed_json("null", headers_json)},
        {"an accepted reply",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(accepted),
         framed_json(header_json(reply_header),
                     "{\n  \"status\": \"ok\",\n  \"headers\": {\n    \"header_1\": \"40010c01\",\n"
                     "    \"header_2\": \"\",\n    \"header_3\": \"44ff\"\n  }\n}\n")},
        {"a rejection",
         {"decode", "--hex", "reply"},
         "01 6e6f",
         "{\n  \"status\": \"rejected\",\n  \"rejection\": \"no\"\n}\n"},
        {"a request",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(request),
         framed_json(header_json(request_header), main10_json)},
        {"a request of protocol version 1: no header",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(session_body(2))),
         framed_json("null", main10_json)},
        {"a newer client's request: the members this build knows",
         {"decode", "--hex", "--framed", "session-params"},
         hex_of(framed(message(newer, newer_body))),
         framed_json(header_json(newer), main10_json)},
        {"version not supported: the reply's status and text",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(not_supported),
         framed_json(header_json(refusal_header),
                     "{\n  \"status\": \"version_not_supported\",\n  \"text\": \"reads 1\"\n}\n")},
        {"malformed, a bare body",
         {"decode", "--hex", "reply"},
         "03 6e6f",
         "{\n  \"status\": \"malformed\",\n  \"text\": \"no\"\n}\n"},
        {"a rejection in protocol version 1's format: no header",
         {"decode", "--hex", "--framed", "reply"},
         hex_of(old_rejection),
         framed_json("null", "{\n  \"status\": \"rejected\",\n  \"rejection\": \"no\"\n}\n")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Some inputs contain spaces and CR LF pairs while others are one unbroken hex string;
        // both pass through the same --hex reader.
        auto const result = run(c.args, c.input);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

// Code 2 is kept for a command line that cannot be obeyed, apart from bad data (1) and network or
// output failures (3). Two ports are chosen to catch wrapping: 86072 is 20536 past 65536, and
// 4294987832 is 20536 past 4294967296, so a narrowed number would look like the valid port 20536.
// Other rows try non-finite numbers, values just over a limit, an IPv6 address without brackets,
// and options that exclude or require one another.
TEST(tool, usage_errors_exit_2_and_help_exits_0) {
    for (auto const& args :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"encode"},
                                               {"encode", "params"},
                                               {"endpoints", "--port", "70000"},
                                               {"serve", "--port", "0x5015"},
                                               {"serve", "--port", "-1"},
                                               {"serve", "--idle-timeout", "nan"},
                                               {"serve", "--idle-timeout", "inf"},
                                               {"serve", "--idle-timeout", "-1"},
                                               {"serve", "--idle-timeout", "0"},
                                               {"serve", "--idle-timeout", "1e9"},
                                               {"serve", "--idle-timeout", "86400.5"},
                                               {"serve", "--threads", "0"},
                                               {"serve", "--max-connections", "0"},
                                               {"send", "--to", ""},
                                               {"send", "--to", "127.0.0.1:86072"},
                                               {"send", "--to", "127.0.0.1:4294987832"},
                                               {"send", "--to", "::1:80"},
                                               {"send", "--count", "0"},
                                               {"send", "--timeout", "nan"},
                                               {"send", "--retries", "-1"},
                                               {"send", "--retries", "1001"},
                                               {"send", "--retries", "1", "--raw"},
                                               {"send", "--pipeline", "4"},
                                               {"send", "--count", "3", "--pipeline", "0"},
                                               {"send", "--count", "3", "--connections", "0"},
                                               {"send", "--count", "3", "--pipeline", "2", "--raw"},
                                               {"demo", "--port", "0x10"}}) {
        // There are no case names in this list, so the arguments themselves are printed when an
        // expectation fails.
        SCOPED_TRACE(testing::PrintToString(args));
        auto const result = run(args);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The edges themselves are taken: a send to a closed port is a network
    // failure (3), not a usage error.
    for (auto const& args : std::vector<std::vector<std::string>>{
             {"endpoints", "--port", "65535"},
             {"send", "--to", "127.0.0.1:1", "--timeout", "86400", "--count", "100000000"},
             {"send", "--to", "127.0.0.1:1", "--retries", "1000", "--timeout", "0.3"},
             // Retries over TLS too (a CA file that is none fails the send).
             {"send", "--to", "127.0.0.1:1", "--retries", "3", "--timeout", "0.3", "--tls-ca",
              tool}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Just the usage code is ruled out. Which other code comes back depends on the command and
        // on the state of the machine's ports, and the test does not insist on one.
        EXPECT_NE(run(args).exit_code, 2);
    }
    EXPECT_NE(run({"--help"}).out.find("Usage:"), std::string::npos);
    // Help is asked of every subcommand by name, so a new one has to be added to this list to have
    // its help text checked.
    for (std::string const command : {"encode", "decode", "endpoints", "demo", "serve", "send"}) {
        SCOPED_TRACE(command);
        auto const result = run({command, "--help"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find("Usage:"), std::string::npos);
        EXPECT_NE(result.out.find("Example"), std::string::npos) << "an example in the help";
    }
}

// Takes the version from the tool's own output rather than from a constant, and then requires the
// three library names to agree with it. A tool that ran with libraries of another version would
// print names that do not fit.
TEST(tool, version_names_the_libraries_it_runs_with) {
    auto const result = run({"--version"});
    EXPECT_EQ(result.exit_code, 0);
    // "encwire X.Y.Z (libencwire_X_Y_Z.so, ...)": the version the files carry.
    std::string const prefix = "encwire ";
    ASSERT_EQ(result.out.compare(0, prefix.size(), prefix), 0) << result.out;
    // The version is what lies between the prefix and the next space: for `encwire 1.2.3 (...` the
    // prefix is 8 characters, the space is at 13, and 5 characters are taken.
    std::string const version =
        result.out.substr(prefix.size(), result.out.find(' ', prefix.size()) - prefix.size());
    // Together the two assertions admit digits and exactly two dots. They stop the test here,
    // because the names built below from a malformed version would give failures that hide the
    // real one.
    ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 2) << result.out;
    ASSERT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << result.out;
    std::string underscored = version;
    std::replace(underscored.begin(), underscored.end(), '.', '_');
    // Keeps the line break so that the rest of the output starts cleanly at the next line. With no
    // line break at all, npos + 1 is 0, the first line comes out empty, and the comparison below
    // fails.
    std::string const first_line = result.out.substr(0, result.out.find('\n') + 1);
    EXPECT_EQ(first_line, prefix + version + " (libencwire_" + underscored + ".so, libencbase_" +
                              underscored + ".so, libvexo_" + underscored + ".so)\n");
    // Then the protocol, and each message type's version and fingerprint.
    auto const hex = [](std::uint32_t print) {
        // Same form as header_json() uses: `0x` and eight zero-padded digits, so the numbers
        // printed by --version can be matched by eye with those in decoded headers.
        char text[11];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(print));
        return std::string(text);
    };
    // Versions and fingerprints are computed from the types this test was compiled with, so the
    // expected text follows a change of layout without editing. The type numbers, the protocol
    // version and the order of the lines are written out, and changing one of those is meant to
    // show.
    EXPECT_EQ(result.out.substr(first_line.size()),
              "protocol version 2\n"
              "  session request: type 1, version " +
                  std::to_string(own_version<encwire::session_params_t>) + ", fingerprint " +
                  hex(vexo::fingerprint<encwire::session_params_t>()) +
                  "\n"
                  "  session reply: type 2, version " +
                  std::to_string(own_version<encwire::sample_headers_t>) + ", fingerprint " +
                  hex(vexo::fingerprint<encwire::sample_headers_t>()) +
                  "\n"
                  "  call request: type 5, version " +
                  std::to_string(own_version<encwire::call_request_t>) + ", fingerprint " +
                  hex(vexo::fingerprint<encwire::call_request_t>()) +
                  "\n"
                  "  call reply: type 6, version " +
                  std::to_string(own_version<encwire::call_reply_t>) + ", fingerprint " +
                  hex(vexo::fingerprint<encwire::call_reply_t>()) + "\n");
}

TEST(tool, endpoints_lists_the_loopback_interfaces_at_the_port) {
    auto const standard = run({"endpoints"});
    EXPECT_EQ(standard.exit_code, 0);
    EXPECT_NE(standard.out.find("127.0.0.1:11265\n"), std::string::npos) << standard.out;
    auto const other = run({"endpoints", "--port", "8080"});
    EXPECT_NE(other.out.find("127.0.0.1:8080\n"), std::string::npos) << other.out;
}

TEST(tool, serve_exits_3_when_no_endpoint_can_be_bound) {
    // Every default endpoint at one port is taken first.
    vexo::socket_layer_t sockets;
    std::vector<vexo::listener_t> held;
    // Port 0 lets the system pick a free port. Asking for a fixed one would make the test depend
    // on what else runs on the machine.
    held.push_back(sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0)));
    std::uint16_t const port = held.front().local_endpoint().port();
    for (auto const& endpoint : vexo::local_interfaces(sockets, port)) {
        // A failed listen must not end the setup. What counts is that no endpoint on the list is
        // left free, and one that refuses this process already meets that.
        try {
            held.push_back(sockets.listen(endpoint));
        } catch (vexo::network_error_t const&) {
            // taken already, or a family switched off: serve cannot bind it either
        }
    }
    // `held` is still in scope while the tool runs. If the listeners were closed before this call,
    // serve would find the port free, start, and not return.
    auto const result = run({"serve", "--port", std::to_string(port)});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(result.out, "");
    // The line break at the start of the searched text requires at least one line ahead of this
    // one, so the summary may not be the first thing on standard error.
    EXPECT_NE(result.err.find("\nencwire: no endpoint could be bound on port " +
                              std::to_string(port) + ": "),
              std::string::npos)
        << result.err;
}

// Options only the server can check, each named in its one line: exit 3,
// before anything is served.
TEST(tool, serve_exits_3_for_options_the_server_refuses) {
    struct case_t {
        std::vector<std::string> args;
        char const* said;
    };
    // The first value is one past the largest IPv4 prefix, 32; the second is a host name, which
    // this option does not take. Both are well-formed as far as the command line goes, which is
    // why the code is 3 and not 2.
    case_t const cases[] = {
        {{"--accept-proxy-from", "10.0.0.0/33"},
         "encwire: encwire::server_t: accept_proxy_from: \"10.0.0.0/33\" has a prefix other "
         "than 0 to 32\n"},
        {{"--accept-proxy-from", "balancer.example"},
         "encwire: encwire::server_t: accept_proxy_from: \"balancer.example\" is no IPv4 or "
         "IPv6 address, with or without /PREFIX\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // With port 0 the run cannot fail for want of a free port, so a code of 3 has to come from
        // the option under test. The message is checked as well, since 3 has other causes.
        std::vector<std::string> args = {"serve", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto const result = run(args);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
}

// On Linux, writes to /dev/full fail as on a full disk. With port 0 the chosen port is known to
// users only through what serve prints, so a service that went on running would be one that nobody
// could find.
TEST(tool, serve_exits_3_when_it_cannot_say_where_it_listens) {
    auto const result = shell(tool + " serve --port 0 >/dev/full");
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find("encwire: cannot write standard output"), std::string::npos)
        << result.err;
}

TEST(tool, send_reports_a_refused_connection_with_exit_3) {
    vexo::socket_layer_t sockets;
    std::uint16_t port = 0;
    {
        // A port that was free a moment ago, and is closed again now.
        port = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0)).local_endpoint().port();
    }
    // The input `{}` is a complete session in which each member takes its default, so the tool
    // gets past its local check and reaches the connection attempt.
    auto const result = run({"send", "--to", "127.0.0.1:" + std::to_string(port)}, "{}");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
}

// `encwire serve --port 0` beside the test, and its IPv4 port.
class live_service_t {
  public:
    // A fatal assertion cannot be used in a constructor, since it returns from the function, so a
    // failed start is recorded as an ordinary failure and the object is still built. A port of 0
    // is what marks such a start.
    live_service_t() : process_(tool, {"--threads", "1"}) { EXPECT_NE(process_.port(), 0); }
    std::string to() const { return process_.address(); }
    std::uint16_t port() const { return process_.port(); }
    // Also used with SIGSTOP and SIGCONT, to hold the service still while the test arranges
    // something on its port.
    void signal(int number) const { process_.signal(number); }
    // Its log once it holds `text`, or as it is after 10 s.
    std::string log_once_it_holds(std::string const& text) {
        // The steady clock is not affected if the system time is set during the wait.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string log = process_.err();
        while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log = process_.err();
        }
        return log;
    }

  private:
    encwire_test::service_process_t process_;
};

// Unencrypted traffic beyond this machine is opted into by name: without
// --insecure-listen, an address beyond loopback is a usage error.
TEST(tool, serve_refuses_addresses_beyond_loopback_without_insecure_listen) {
    struct case_t {
        std::vector<std::string> args;
        std::string said;
    };
    // Where two --listen options are given, the first is a permitted loopback address, so the
    // message has to single out the second. The rows on formats, levels and timeouts search for
    // just the option's name, which leaves the rest of the wording open.
    case_t const cases[] = {
        {{"serve", "--port", "0", "--listen", "0.0.0.0:0"},
         "--listen: 0.0.0.0:0 is reachable beyond this machine and its traffic is not encrypted; "
         "add --insecure-listen to serve it anyway"},
        {{"serve", "--port", "0", "--listen", "127.0.0.1:0", "--listen", "[::]:0"},
         "--listen: [::]:0 is reachable beyond this machine"},
        {{"serve", "--port", "0", "--metrics", "0.0.0.0:0"},
         "--metrics: 0.0.0.0:0 is reachable beyond this machine"},
        // TLS covers the service's port, never the metrics: any file passes
        // the flags' check, and the usage error comes before they are read.
        {{"serve", "--port", "0", "--tls-cert", tool, "--tls-key", tool, "--metrics", "0.0.0.0:0"},
         "--metrics: 0.0.0.0:0 is reachable beyond this machine"},
        {{"serve", "--port", "0", "--log-format", "xml"}, "--log-format"},
        {{"serve", "--port", "0", "--log-level", "verbose"}, "--log-level"},
        {{"serve", "--port", "0", "--drain-grace", "-1"}, "--drain-grace"},
        {{"health", "--timeout", "0"}, "--timeout"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.back());
        // An accepted address would leave serve running and this call waiting, so these cases
        // depend on the check coming before the service starts.
        auto const result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
}

// encwire health against a service: serving, then draining once it is
// told to stop (within its drain grace), and a failed peer where nothing
// listens. The JSON log lines each parse, with their time and level.
TEST(tool, health_follows_the_service_and_json_log_lines_parse) {
    // JSON at debug level is needed because the test looks for the per-request line. The drain
    // grace of 2 seconds keeps the service answering health checks after the first SIGTERM for
    // long enough to be asked.
    encwire_test::service_process_t service(tool, {"--threads", "1", "--log-format", "json",
                                                   "--log-level", "debug", "--drain-grace", "2"});
    ASSERT_NE(service.port(), 0) << service.err();
    std::string const to = service.address();
    auto const serving = run({"health", to});
    EXPECT_EQ(serving.exit_code, 0) << serving.err;
    EXPECT_EQ(serving.out, "serving\n");
    // One accepted request and, below, one refused: they produce the `answered` and `rejected`
    // events that the field checks rely on. Removing either would make a later lookup fail.
    EXPECT_EQ(run({"send", "--to", to}, "{}").exit_code, 0);
    std::string const profile_7_request =
        hex_of(message(header_of<encwire::session_params_t>(), session_body(7)));
    // --raw is what allows profile 7 to be sent at all, since the tool's own check would refuse it
    // as JSON. Code 1 says that the service answered and rejected it.
    EXPECT_EQ(run({"send", "--raw", "--hex", "--to", to}, profile_7_request).exit_code, 1);
    service.signal(SIGTERM);
    // Gives the signal time to take effect, and has to stay well under the drain grace, or the
    // service would be gone before the next health check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto const draining = run({"health", to, "--timeout", "1"});
    EXPECT_EQ(draining.exit_code, 4) << draining.err;
    EXPECT_EQ(draining.out, "draining\n");
    // Ends the grace early; the exit code must still be 0, as for an orderly stop.
    service.signal(SIGTERM);  // the second: no more grace
    EXPECT_EQ(service.wait(), 0);
    // Read after wait() has returned, so the last lines, `stopping` and `stopped`, have been
    // written.
    std::istringstream lines(service.err());
    std::size_t count = 0;
    bool debug_line = false;
    // emplace() leaves an existing entry alone, so later lines with the same event do not replace
    // the one that is examined. Each connection the test makes may add its own `opened` and
    // `closed`.
    std::map<std::string, nlohmann::json> by_event;  // the first line of each
    for (std::string line; std::getline(lines, line); ++count) {
        SCOPED_TRACE(line);
        nlohmann::json parsed;
        // Fatal on purpose: the checks below read members of the parsed value, and at() would
        // throw on a line that is not an object.
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(line));
        ASSERT_TRUE(parsed.is_object());
        // Ten characters of date, the T, twelve of time down to milliseconds, and the Z make 24. A
        // change of precision or a numeric zone offset would alter the length.
        EXPECT_EQ(parsed.at("time").get<std::string>().size(), 24u);  // ...T12:00:00.123Z
        EXPECT_TRUE(parsed.at("level").is_string());
        EXPECT_TRUE(parsed.at("message").is_string());
        // Remembers one match over the whole log. find() == 0 asks for a message that begins with
        // the word, not one that merely contains it.
        debug_line = debug_line || (parsed.at("level") == "debug" &&
                                    parsed.at("message").get<std::string>().find("answered") == 0);
        if (parsed.contains("event")) {
            by_event.emplace(parsed.at("event").get<std::string>(), parsed);
        }
    }
    EXPECT_GT(count, 3u);
    EXPECT_TRUE(debug_line) << "no debug line for the request";

    // Each line about a connection carries its parts as keys of their own,
    // beside the message that says them in words.
    struct field_case_t {
        char const* event;
        std::vector<std::string> keys;
    };
    // Keys are looked for by presence, so an event may carry more than is listed. An empty list
    // still requires that the event was logged.
    field_case_t const field_cases[] = {
        {"opened", {"peer"}},
        {"answered", {"peer", "profile", "outcome", "latency"}},
        {"rejected", {"peer", "reason"}},
        {"closed", {"peer", "reason"}},
        {"draining", {}},
        {"stopping", {}},
        {"stopped", {}},
    };
    for (auto const& c : field_cases) {
        SCOPED_TRACE(c.event);
        auto const found = by_event.find(c.event);
        // Fatal, because the lines below go through the iterator. It also guarantees that
        // `answered` and `rejected` exist before they are fetched with [], which would otherwise
        // insert a null value.
        ASSERT_NE(found, by_event.end()) << service.err();
        for (auto const& key : c.keys) {
            EXPECT_TRUE(found->second.contains(key)) << key << " in " << found->second.dump();
        }
        if (found->second.contains("peer")) {
            // rfind() with position 0 tests the beginning of the string only. The colon at the end
            // of the prefix stands before the client's port, which is not known in advance.
            EXPECT_EQ(found->second.at("peer").get<std::string>().rfind("127.0.0.1:", 0), 0u);
            EXPECT_NE(found->second.at("message").get<std::string>().find(
                          found->second.at("peer").get<std::string>()),
                      std::string::npos);
        }
    }
    nlohmann::json const& answered = by_event["answered"];
    // The request sent was `{}`, so the logged profile is that of a default-constructed session;
    // taking it from the type keeps the test right if the default changes.
    EXPECT_EQ(answered.value("profile", 0), static_cast<int>(encwire::session_params_t{}.profile));
    EXPECT_EQ(answered.value("outcome", ""), "answered");
    // The fallbacks are values that fail: a missing latency reads as -1.0 here and as 100.0 on the
    // next line, so absence cannot pass for a good measurement.
    EXPECT_GE(answered.value("latency", -1.0), 0.0);
    EXPECT_LT(answered.value("latency", 100.0), 60.0) << "seconds, not microseconds";
    EXPECT_NE(by_event["rejected"].value("reason", "").find("profile_t value 7"), std::string::npos)
        << by_event["rejected"].dump();

    // The service has exited, so nothing accepts on that port. Code 3 for an unreachable peer
    // stays distinct from 4 for one that answers that it is draining.
    auto const gone = run({"health", to, "--timeout", "1"});
    EXPECT_EQ(gone.exit_code, 3) << gone.err;
    EXPECT_EQ(gone.out, "");
}

TEST(tool, send_to_a_live_service) {
    // A single service handles all the cases in turn, so a refused or malformed request must also
    // leave it able to answer the next client.
    live_service_t service;
    std::string const profile_7_request =
        hex_of(message(header_of<encwire::session_params_t>(), session_body(7)));
    struct case_t {
        char const* name;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        // Replies to --count end in timings that differ from run to run, so the text stops before
        // them. An empty string here or in `err` matches whatever was printed: the cases that
        // expect nothing on a stream do not verify that it is empty.
        std::string out;  // the start of standard output
        std::string err;  // the start of standard error
    };
    // Exit codes separate the outcomes: 0 for headers received, 1 for input refused either by the
    // service or by the local check. The two refusals of profile 7 differ in their text, `the
    // service rejected it` against `not sent`, which shows whether the bytes left the machine.
    std::vector<case_t> const cases = {
        {"headers",
         {"send", "--to", service.to()},
         R"({"profile": "MAIN10"})",
         0,
         "{\n  \"header_1\": \"40010c01\",\n  \"header_2\": \"4201010280073804\",\n"
         "  \"header_3\": \"4401404b4c001e\"\n}\n",
         ""},
        {"IPv6 literal",
         {"send", "--to", "[::1]:" + std::to_string(service.port())},
         "{}",
         0,
         "{\n  \"header_1\"",
         ""},
        {"IPv4 by name",
         {"send", "--to", "localhost:" + std::to_string(service.port())},
         "{}",
         0,
         "{\n  \"header_1\"",
         ""},
        {"a count of replies",
         {"send", "--count", "3", "--to", service.to()},
         "{}",
         0,
         "replies 3, rejections 0, median ",
         ""},
        {"a count of replies, pipelined on two connections",
         {"send", "--count", "50", "--pipeline", "8", "--connections", "2", "--to", service.to()},
         "{}",
         0,
         "replies 50, rejections 0, median ",
         ""},
        {"a count of rejections",
         {"send", "--count", "3", "--raw", "--hex", "--to", service.to()},
         profile_7_request,
         1,
         "replies 0, rejections 3, median ",
         ""},
        {"the service rejects raw bytes",
         {"send", "--raw", "--hex", "--to", service.to()},
         profile_7_request,
         1,
         "",
         "encwire: the service rejected it: bad encwire::profile_t value 7\n"},
        {"raw bytes of a whole request",
         {"send", "--raw", "--hex", "--to", service.to()},
         hex_of(message(header_of<encwire::session_params_t>(), session_body(2))),
         0,
         "{\n  \"header_1\": \"40010c01\",\n",
         ""},
        {"raw bytes without a header: protocol version 1's rejection",
         {"send", "--raw", "--hex", "--to", service.to()},
         profile_7,
         1,
         "",
         "encwire: the service rejected it, in protocol version 1's format (no message header): "
         "encwire: this service speaks protocol version 2, which puts a message header ahead of "
         "every request; this request has none, as a client of version 1 sends it\n"},
        {"raw bytes of version 0: the service's version not supported",
         {"send", "--raw", "--hex", "--to", service.to()},
         hex_of(message(header_of<encwire::session_params_t>(0), session_body(2))),
         1,
         "",
         "encwire: the service does not read this version (version not supported): vexo: message "
         "type 1 version 0 is no version; this build reads " +
             versions_read + "\n"},
        {"raw bytes of another message type: malformed",
         {"send", "--raw", "--hex", "--to", service.to()},
         [] {
             // Everything but the type is that of a good request, body included, so the refusal
             // can only come from the type. The service answers it as malformed, whereas a version
             // it does not read gets a status of its own.
             vexo::message_header_t header = header_of<encwire::session_params_t>();
             header.type = 9;  // no type of the protocol
             return hex_of(message(header, session_body(2)));
         }(),
         1,
         "",
         "encwire: the service could not read it as a request message (malformed): encwire: a "
         "message of type 9 where a session request (type 1) was expected\n"},
        {"the local check rejects JSON",
         {"send", "--to", service.to()},
         R"({"profile": 7})",
         1,
         "",
         "encwire: not sent, the input is no session: bad encwire::profile_t value 7\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = run(c.args, c.input);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out.compare(0, c.out.size(), c.out), 0) << result.out;
        EXPECT_EQ(result.err.compare(0, c.err.size(), c.err), 0) << result.err;
    }
}

// With standard output closed, the connection took descriptor 1 and the
// reply's JSON went to the service as a frame of 538,970,747 bytes.
TEST(tool, send_with_standard_output_closed_exits_3_and_writes_nothing_to_its_peer) {
    live_service_t service;
    // `>&-` starts the tool with descriptor 1 free, and the system gives a new descriptor the
    // lowest free number, so a socket could land there. The number above is what JSON output would
    // look like to the peer: `{`, a line break and two spaces are 7b 0a 20 20, which as a
    // little-endian length is 538,970,747.
    auto const result = shell(tool + " send --to " + service.to() + " >&-", "{}");
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(result.err.rfind("encwire: cannot write standard output", 0), 0) << result.err;
    // Waits for the service to log the end of the connection, because that line carries the
    // reason. The next check needs the reason to be a plain close by the client; a stray frame
    // would have been reported differently.
    std::string const log = service.log_once_it_holds("closed 127.0.0.1:");
    EXPECT_NE(log.find(": the client closed it ("), std::string::npos) << log;
}

// Whether a connection to `port` on 127.0.0.1 is still in the kernel's
// tables (established, or waiting to be accepted).
bool connection_to_port_listed(std::uint16_t port) {
    // Returns false if the table cannot be opened, since no line can then be read: callers take
    // that as no connection left.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    // Eight digits of address, the colon, four of port and the terminating zero are 14 characters,
    // so 16 suffice.
    char local[16] = {};
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string from;
        std::string to;
        std::string state;
        // The columns wanted are the first four, separated by blanks: slot, local address, remote
        // address, state. The rest of the line is ignored.
        fields >> slot >> from >> to >> state;
        // Comparing the local column selects the service's end of a connection; the client's end
        // has the port in the remote column and is not counted.
        if (from == local && state != "0A") {  // 0A: the listener itself
            return true;
        }
    }
    return false;
}

// A peer that resets while it waits to be accepted has no address any
// more: the service says so instead of naming it 0.0.0.0:0. The service is
// stopped while the peer connects and resets, so the connection is still
// queued when the service takes it.
TEST(tool, serve_logs_a_peer_that_left_before_it_was_accepted_as_such) {
    live_service_t service;
    // While the process is stopped the kernel still completes handshakes for its listening socket,
    // so connect() below succeeds and the connection sits in the queue.
    service.signal(SIGSTOP);
    // A plain system socket, so the linger option can be set on it directly.
    int const peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    // Linger on with a time of 0 makes close() drop the connection with a reset rather than the
    // normal closing exchange. After a normal close the peer would still have an address to
    // report.
    linger const reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Resuming too early would let the service accept the connection while it is still whole. The
    // loop ends once the kernel has taken in the reset and removed the entry, or at the deadline.
    while (connection_to_port_listed(service.port()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    service.signal(SIGCONT);
    std::string const log = service.log_once_it_holds("gone before it was served");
    // Two checks: the connection is described as gone, and the placeholder address does not appear
    // anywhere in the log.
    EXPECT_NE(log.find("a connection was gone before it was served: "), std::string::npos) << log;
    EXPECT_EQ(log.find("0.0.0.0"), std::string::npos) << log;
}

// A peer that reads the request and then sends `reply` and closes.
class fake_service_t {
  public:
    // The listener is ready before the constructor returns, so a client may connect at once
    // without waiting for the thread. It serves one connection and is then used up, which is why
    // the tests make one per case.
    explicit fake_service_t(vexo::bytes_t reply)
        : listener_(sockets_.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0))),
          thread_([this, reply = std::move(reply)] {
              // An exception that left a thread's function would end the whole test program. A
              // client that gives up early or does not come is a normal end here, and the case
              // fails through its own expectations.
              try {
                  // With the receive timeout below, this bounds how long each blocking step can
                  // last, so the destructor's join() does not hang when the tool exits without
                  // connecting.
                  listener_.set_accept_timeout(std::chrono::seconds(10));
                  vexo::connection_t connection = listener_.accept();
                  connection.set_receive_timeout(std::chrono::seconds(10));
                  connection.receive_frame(65536);
                  // An empty reply means that nothing is sent and the client sees the connection
                  // close. That is different from an empty frame, which is four zero bytes of
                  // length.
                  if (!reply.empty()) {
                      connection.send_all(reply.data(), reply.size());
                  }
                  // Ends the sending direction while the other stays open, and then reads until
                  // the client closes. Closing outright with unread bytes could reset the
                  // connection and cost the client the reply it has not read yet.
                  connection.shutdown_send();
                  connection.receive_frame(65536);  // until the client goes
              } catch (std::exception const&) {
              }
          }) {}
    ~fake_service_t() { thread_.join(); }
    std::string to() const {
        return "127.0.0.1:" + std::to_string(listener_.local_endpoint().port());
    }

  private:
    // Order matters: members are built from top to bottom, and the thread, which uses the listener
    // straight away, has to come last.
    vexo::socket_layer_t sockets_;
    vexo::listener_t listener_;
    std::thread thread_;
};

// What a restart shows a client, on `port`: refused until `down` has
// passed, then the first connection closed after its request when
// `close_first` (the old process going), then served with `reply`.
class restarting_service_t {
  public:
    // Returns at once while the thread sleeps, listens and serves on its own. A caller that needs
    // the port to be open has to call wait_until_listening().
    restarting_service_t(std::uint16_t port, std::chrono::milliseconds down, bool close_first,
                         vexo::bytes_t reply)
        : port_(port),
          listening_future_(listening_.get_future().share()),
          thread_([this, down, close_first, reply = std::move(reply)] {
              std::this_thread::sleep_for(down);
              vexo::socket_layer_t sockets;
              vexo::listener_t listener =
                  sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, port_));
              listener.set_accept_timeout(std::chrono::seconds(10));
              // Set after the listen call, so whoever waits for it can connect without being
              // refused.
              listening_.set_value();
              // `first` is true for the first connection only, so with close_first the second one
              // is already served. The stop flag is read between connections, not while accept()
              // is waiting.
              for (bool first = true; !stopping_; first = false) {
                  try {
                      vexo::connection_t connection = listener.accept();
                      connection.set_receive_timeout(std::chrono::seconds(10));
                      // The request is read before the close is decided, so the client loses the
                      // connection after sending rather than during it. Leaving the loop without a
                      // reply destroys the connection object, which closes it. For a served client
                      // the loop goes on until no further frame comes.
                      while (connection.receive_frame(65536) && !(first && close_first)) {
                          connection.send_all(reply.data(), reply.size());
                      }
                  } catch (std::exception const&) {
                      return;  // none came
                  }
              }
          }) {}
    restarting_service_t(restarting_service_t const&) = delete;
    restarting_service_t& operator=(restarting_service_t const&) = delete;
    // The thread may be blocked in accept(), where it cannot see the flag. The order is therefore:
    // wait for the listener, set the flag, then connect once. Without the wait the connection
    // might be refused and wake nobody; with the flag set last, the thread could go back to
    // waiting.
    ~restarting_service_t() {
        wait_until_listening();
        stopping_ = true;
        try {
            // The connection is a temporary and closes immediately, so the thread's receive finds
            // nothing and it goes on to read the flag. If the thread has already finished, the
            // connect fails and that is ignored.
            vexo::socket_layer_t().connect(vexo::endpoint_t::ipv4({127, 0, 0, 1}, port_),
                                           std::chrono::seconds(1));  // wakes the accept
        } catch (std::exception const&) {
        }
        thread_.join();
    }

    void wait_until_listening() const { listening_future_.wait(); }

  private:
    std::uint16_t port_;
    // Atomic because the destroying thread writes it while the serving thread reads it.
    std::atomic<bool> stopping_{false};
    std::promise<void> listening_;
    std::shared_future<void> listening_future_;
    // Last, so that the port, the flag and the promise exist before the thread starts to use them.
    std::thread thread_;
};

// `send --retries N` rides through a restart: a refusal while the service is
// down, or a close before the reply as it goes (send's requests are safe to
// repeat); without retries either is the failure it always was.
TEST(tool, send_with_retries_rides_through_a_restart) {
    vexo::bytes_t const reply = [] {
        // header_2 is left empty, so the printed result is headers_json.
        encwire::sample_headers_t headers;  // as headers_body
        headers.header_1 = {0x40, 0x01, 0x0c, 0x01};
        headers.header_3 = {0x44, 0xff};
        vexo::bytes_t frame;
        encwire::append_reply(frame, headers);
        return frame;
    }();
    struct case_t {
        char const* name;
        std::chrono::milliseconds down;
        bool close_first;
        std::string retries;
        int exit_code;
        std::string err;  // the start of standard error
    };
    // The cases come in pairs that differ in the retry count. With a first connection that is
    // closed, a single retry is enough, since the second is served. For the refusals 30 are
    // allowed, to outlast the 300 ms during which the port is closed.
    std::vector<case_t> const cases = {
        {"refused, no retries", std::chrono::milliseconds(300), false, "0", 3,
         "encwire: vexo: cannot connect to 127.0.0.1:"},
        {"refused, then up", std::chrono::milliseconds(300), false, "30", 0, ""},
        {"closed before the reply, no retries", std::chrono::milliseconds(0), true, "0", 3,
         "encwire: the service closed the connection without a reply\n"},
        {"closed before the reply, then served", std::chrono::milliseconds(0), true, "1", 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        {
            // A port that was free a moment ago, and is closed again now.
            port = vexo::socket_layer_t()
                       .listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0))
                       .local_endpoint()
                       .port();
        }
        restarting_service_t service(port, c.down, c.close_first, reply);
        // A case without down time is about the closed connection, so a refusal must not get in
        // first. The others skip the wait on purpose, because being refused is what they test.
        if (c.down.count() == 0) {
            service.wait_until_listening();
        }
        // The lambda refers to locals of this loop turn; get() below waits for the run to end, so
        // they outlive it.
        auto sent = std::async(std::launch::async, [&] {
            return run({"send", "--to", "127.0.0.1:" + std::to_string(port), "--timeout", "10",
                        "--retries", c.retries},
                       "{}");
        });
        auto const result = sent.get();
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // Compared whole, unlike the error text: after retries the reply must be printed once, and
        // a failed send must leave standard output empty.
        EXPECT_EQ(result.out, c.exit_code == 0 ? headers_json : "");
        EXPECT_EQ(result.err.compare(0, c.err.size(), c.err), 0) << result.err;
    }
}

// And one that answers in a way this client cannot use: an older or newer
// service, which the tool names; with --raw, the answer to the user's bytes.
TEST(tool, send_to_a_service_that_breaks_the_protocol_exits_3_and_prints_it_safely) {
    // Builds a well-formed frame with a correct header, so what is wrong in a case is the status
    // or the content. The headerless replies of protocol version 1 are made with framed() and
    // reply_body() directly.
    auto const reply = [](std::uint8_t status, vexo::bytes_t const& rest) {
        return framed(message(header_of<encwire::sample_headers_t>(), reply_body(status, rest)));
    };
    std::vector<std::string> const raw = {"--raw", "--hex"};
    std::string const raw_input =
        hex_of(message(header_of<encwire::session_params_t>(), session_body(2)));
    struct case_t {
        char const* name;
        vexo::bytes_t reply;
        int exit_code;
        std::string err;
        // Doubles as the switch for the input: with no extra arguments the tool is sent the JSON
        // `{}`, otherwise the hex of a complete request.
        std::vector<std::string> args = {};  // beside --to and --timeout
        std::string out = "";
    };
    // The same status is judged by who wrote the request. Without --raw the tool built it, so
    // `version not supported` and `malformed` mean that the two programs do not fit together: 3.
    // With --raw they are verdicts on the user's bytes: 1. The bytes 1, 0, 0, 1 are a
    // little-endian length of 16777217, refused from the announcement alone since no body follows.
    // Control bytes in a reply's text are printed as escapes, a line break as `\n`, which keeps
    // the message to one line.
    std::vector<case_t> const cases = {
        {"status 5", reply(5, {}), 3,
         "encwire: the service's reply: a reply with status 5, not 0 to 4\n"},
        {"an empty reply", framed(message(header_of<encwire::sample_headers_t>(), {})), 3,
         "encwire: the service's reply: an empty reply, without its status byte\n"},
        {"bad headers", reply(0, {9}), 3, "encwire: the service's reply: a reply's headers: "},
        {"a close before the reply",
         {},
         3,
         "encwire: the service closed the connection without a reply\n"},
        {"a reply above the limit",
         {1, 0, 0, 1},
         3,
         "encwire: the service's reply: vexo: a frame of 16777217 bytes exceeds the limit"},
        {"a rejection with terminal codes", reply(1, {0x1b, '[', '2', 'J', '\n', 0, 'x', 'y'}), 1,
         "encwire: the service rejected it: \\x1b[2J\\n\\x00xy\n"},
        {"version not supported", reply(2, text_bytes("reads\x1b 1")), 3,
         "encwire: the service does not read this version (version not supported): reads\\x1b 1\n"},
        {"malformed", reply(3, text_bytes("no")), 3,
         "encwire: the service could not read it as a request message (malformed): no\n"},
        {"a service of protocol version 1", framed(reply_body(1, text_bytes("no"))), 3,
         "encwire: the service does not read this version (version not supported): the service "
         "replied without a message header, as a service of protocol version 1 does; this client "
         "speaks version 2: it answered \"no\"\n"},
        {"--raw: version not supported is the answer to the input", reply(2, text_bytes("reads 1")),
         1, "encwire: the service does not read this version (version not supported): reads 1\n",
         raw},
        {"--raw: malformed is the answer to the input", reply(3, text_bytes("no")), 1,
         "encwire: the service could not read it as a request message (malformed): no\n", raw},
        {"--raw: a service of protocol version 1 that serves it",
         framed(reply_body(0, headers_body)), 0, "", raw, headers_json},
        {"--raw: a service of protocol version 1 that rejects it",
         framed(reply_body(1, text_bytes("no"))), 1,
         "encwire: the service rejected it, in protocol version 1's format (no message header): "
         "no\n",
         raw},
        {"--raw: status 5 still breaks the protocol", reply(5, {}), 3,
         "encwire: the service's reply: a reply with status 5, not 0 to 4\n", raw},
        {"--raw: an empty reply without a header", framed({}), 3,
         "encwire: the service's reply: an empty reply, without its status byte\n", raw},
        {"--raw: a close before the reply",
         {},
         3,
         "encwire: the service closed the connection without a reply\n",
         raw},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_service_t service(c.reply);
        // The timeout of 5 seconds is shorter than the fake service's own 10, so the tool is the
        // side that gives up first if something stalls.
        std::vector<std::string> args = {"send", "--to", service.to(), "--timeout", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto const result = run(args, c.args.empty() ? "{}" : raw_input);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.compare(0, c.err.size(), c.err), 0) << result.err;
        // Only failures promise a line on standard error; the reply that is served under --raw has
        // nothing to say there.
        if (c.exit_code != 0) {
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        }
    }
}

// A full disk, or standard output closed: the same failure.
TEST(tool, output_that_cannot_be_written_exits_3) {
    // Pairs each command with both ways of losing the output. The commands differ in how they
    // reach it: a long-running demo, plain text, a list, and encoded data. The input `{}` serves
    // encode.
    for (std::string const command :
         {"demo --port 0", "--help", "endpoints", "encode --hex session-params"}) {
        for (std::string const output : {">/dev/full", ">&-"}) {
            SCOPED_TRACE(std::string(command).append(" ").append(output));
            std::string line = tool;
            line.append(" ").append(command).append(" ").append(output);
            auto const result = shell(line, "{}");
            EXPECT_EQ(result.exit_code, 3) << result.err;
            EXPECT_NE(result.err.find("encwire: cannot write standard output"), std::string::npos)
                << result.err;
        }
    }
    // Closed standard input reads as closed, not as empty.
    auto const result = shell(tool + " encode session-params <&-");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "encwire: cannot read standard input: Bad file descriptor\n");
}

TEST(tool, demo_runs_its_steps_on_one_port_for_every_address) {
    auto const result = run({"demo", "--port", "0"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("demo: all steps went as expected"), std::string::npos);
    std::vector<std::string> ports;
    std::string const marker = "service: listening on ";
    // Visits each announcement, starting one character past the previous match so the search moves
    // on.
    for (auto at = result.out.find(marker); at != std::string::npos;
         at = result.out.find(marker, at + 1)) {
        std::string const line = result.out.substr(at, result.out.find('\n', at) - at);
        // The last colon separates the port even in an IPv6 address: `[::1]:40000` gives `40000`.
        ports.push_back(line.substr(line.rfind(':') + 1));
    }
    // Without this an output that announced nothing would pass, as the loop below would have
    // nothing to compare.
    ASSERT_FALSE(ports.empty()) << result.out;
    for (auto const& port : ports) {
        EXPECT_EQ(port, ports.front()) << result.out;
    }
}

TEST(tool, input_past_the_cap_is_refused) {
    // 67108865 is 64 MiB and one byte, the smallest input that must be refused. Having head
    // produce it keeps it out of the test's own memory, and the pipeline's exit code is still the
    // tool's because it comes last.
    std::string line = "head -c 67108865 /dev/zero | ";
    line.append(tool).append(" decode session-params");
    auto const result = shell(line);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err,
              "encwire: standard input holds more than 67108864 bytes, the most the tool reads\n");
}

// JSON of every shape, at its type's cap and past it, within an address
// space fit for the message: a session's 64 KiB in 32 MiB, the headers' 32
// MiB of hex in 256 MiB (the largest legal headers take about 140 MiB from a
// pipe). Nested objects took GiBs before the text was bounded as it is read.
// One test a shape: each pipes up to 64 MiB through the tool.
struct json_cost_case_t {
    char const* name;
    char const* type;
    // In MiB of address space for the whole process, libraries and buffers included, not merely
    // for the text being parsed.
    std::size_t budget_mib;
    std::function<std::string()> input;  // made when the case runs
    int exit_code;
    std::string err;
};

std::size_t const session_cap = 65536;
// The hex of the largest headers a reply carries, and room for the rest.
std::size_t const headers_cap = 2 * (encwire::reply_limit - 13) + 65536;
// Used when the cases below are built, so it has to stay ahead of them: objects at namespace scope
// in one source file are initialized in the order in which they are defined.
std::string const past_session_cap =
    "encwire: standard input holds more than 65536 bytes, the most a session_params_t takes in "
    "JSON\n";

// A member is 13 characters, such as `"k0000000":0,`. Stopping when fewer than 17 are left keeps
// the text below the cap, so the count of values is what is refused and not the size. The outer
// object is value 1 and k0000000 to k0001022 bring the total to 1024, so the error names k0001023.
std::string many_members() {
    std::string text = "{";
    for (std::size_t i = 0; text.size() + 16 < headers_cap; ++i) {
        char member[32];
        std::snprintf(member, sizeof member, "\"k%07zu\":0,", i);
        text += member;
    }
    // Replaces the last comma, which would not be valid before the brace, and closes the object
    // without adding a byte.
    text.back() = '}';
    return text;
}

std::string largest_headers() {
    // Divides the room for content equally between the three headers. The size check in the test
    // expects the full limit less one byte, which needs reply_limit - 13 to be a multiple of 3.
    std::size_t const third = (encwire::reply_limit - 13) / 3;
    return R"({"header_1": ")" + std::string(2 * third, 'a') + R"(", "header_2": ")" +
           std::string(2 * third, 'b') + R"(", "header_3": ")" + std::string(2 * third, 'c') +
           R"("})";
}

// The constants subtracted from a cap are the lengths of the text around the filler, so the input
// lands on the cap exactly: `{"profile": "MAIN10"}` is 21, the quotes and `: 1}` around a name
// with its brace are 7, and `{"header_1": ` with the closing brace is 14. If a wrapper changes,
// its number must too, or a case would meet the size limit in place of the one it is about.
std::vector<json_cost_case_t> const json_cost_cases = {
    {"a session of exactly the cap", "session-params", 32,
     [] { return R"({"profile": "MAIN10"})" + std::string(session_cap - 21, ' '); }, 0, ""},
    {"a session: nested objects at the cap", "session-params", 32,
     [] { return repeated("{\"a\":", session_cap); }, 1,
     "encwire: json: a.a.a.a: nested deeper than 4 levels, deeper than any message\n"},
    {"a session: 64 MiB of nested objects", "session-params", 32,
     [] { return repeated("{\"a\":", std::size_t{64} << 20); }, 1, past_session_cap},
    {"a session: 64 MiB of one name", "session-params", 32,
     [] { return "{\"" + std::string(std::size_t{64} << 20, 'n') + "\": 1}"; }, 1,
     past_session_cap},
    {"headers: nested arrays at the cap", "sample-headers", 256,
     [] { return std::string(headers_cap, '['); }, 1,
     "encwire: json: sample_headers_t: nested deeper than 4 levels, deeper than any message\n"},
    {"headers: nested objects at the cap", "sample-headers", 256,
     [] { return repeated("{\"a\":", headers_cap - headers_cap % 5); }, 1,
     "encwire: json: a.a.a.a: nested deeper than 4 levels, deeper than any message\n"},
    {"headers: an array of zeros at the cap", "sample-headers", 256,
     [] { return "{\"header_1\": [" + repeated("0,", headers_cap - 17) + "0]}"; }, 1,
     "encwire: json: header_1: more than 1024 values, more than any message holds\n"},
    {"headers: members at the cap", "sample-headers", 256, many_members, 1,
     "encwire: json: k0001023: more than 1024 values, more than any message holds\n"},
    {"headers: one name at the cap", "sample-headers", 256,
     [] { return "{\"" + std::string(headers_cap - 7, 'n') + "\": 1}"; }, 1,
     "encwire: json: sample_headers_t: unknown member \"" + std::string(40, 'n') + "\"... (" +
         std::to_string(headers_cap - 7) + " bytes)\n"},
    {"headers: one number at the cap", "sample-headers", 256,
     [] { return "{\"header_1\": " + std::string(headers_cap - 14, '1') + "}"; }, 1,
     "encwire: json: a number of " + std::to_string(headers_cap - 14) +
         " characters at byte 14, longer than any member takes\n"},
    {"headers: a string the input ends inside", "sample-headers", 256,
     [] { return R"({"header_1": ")" + std::string(headers_cap - 14, 'a'); }, 1,
     "encwire: the input is not JSON: it ends inside a value\n"},
    {"headers: a control byte after a string at the cap", "sample-headers", 256,
     [] { return R"({"header_1": ")" + std::string(headers_cap - 17, 'a') + "\x01\"}"; }, 1,
     "encwire: the input is not JSON: a syntax error at byte " + std::to_string(headers_cap - 2) +
         "\n"},
    {"headers: one byte past the cap", "sample-headers", 256,
     [] { return std::string(headers_cap + 1, ' '); }, 1,
     "encwire: standard input holds more than " + std::to_string(headers_cap) +
         " bytes, the most a sample_headers_t takes in JSON\n"},
    {"headers: the largest a reply carries", "sample-headers", 256, largest_headers, 0, ""},
};

// A case shows by its name in test output, not as its bytes.
void PrintTo(json_cost_case_t const& c, std::ostream* out) {
    *out << c.name;
}

// Holds nothing itself; it exists so that every shape becomes a separate test with its own name
// and its own input in memory.
class tool_json_cost : public testing::TestWithParam<json_cost_case_t> {};

TEST_P(tool_json_cost, within_a_budget_fit_for_the_message_type) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limit on address space";
#else
    json_cost_case_t const& c = GetParam();
    // ulimit counts in KiB, so 32 MiB is passed as 32768. `&&` keeps the tool from running
    // unlimited if the limit cannot be set, and exec replaces the shell, so the exit code, even of
    // a run that is killed, is the tool's own.
    auto const result = shell("ulimit -v " + std::to_string(c.budget_mib * 1024) + " && exec " +
                                  tool + " encode " + c.type,
                              c.input());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Compared whole: running out of memory would also end in a failure, and the exact message
    // shows that the input was refused for the stated reason.
    EXPECT_EQ(result.err, c.err);
    if (c.exit_code == 0 && std::strcmp(c.type, "sample-headers") == 0) {
        // Encoding writes the three lengths and their contents but no status byte, so the largest
        // headers come to one byte under the reply's limit. This proves the case really reaches
        // the maximum.
        EXPECT_EQ(result.out.size(), encwire::reply_limit - 1) << "the status byte less";
    }
#endif
}

// The names come from the cases, so a single shape can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(shapes, tool_json_cost, testing::ValuesIn(json_cost_cases),
                         encwire_test::case_name_t{});

}  // namespace

int main(int argc, char** argv) {
    // Has to run first: it removes GoogleTest's own options from argv, and only then does a count
    // of 2 mean that exactly the tool's path was given.
    testing::InitGoogleTest(&argc, argv);
    // With any other count `tool` stays empty, and run() reports the usage in each test that calls
    // it.
    if (argc == 2) {
        tool = argv[1];
    }
    return RUN_ALL_TESTS();
}
