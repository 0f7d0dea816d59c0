// encwire encode | decode | endpoints

#include <encwire/detail/hex.hpp>
#include <encwire/detail/messages.hpp>
#include <encwire/detail/wire_members.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/protocol.hpp>

#include <array>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/codec.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/frame.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "options.hpp"

namespace encwire_tool {

namespace {

// JSON text as the tool writes it; bytes that are no UTF-8 (a peer's
// rejection text) are replaced, not refused.
std::string dump(nlohmann::ordered_json const& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

template <class T>
std::string encode_json(std::string const& file, encwire::json_limits_t const& limits, bool hex) {
    T const value = read_json(file, limits).get<T>();
    bytes_t const bytes = vexo::encode(value);
    return hex ? to_hex(bytes) + "\n" : std::string(bytes.begin(), bytes.end());
}

// The payload of the one frame that `input` holds, length included, as a
// capture gives it.
bytes_t payload_of_frame(bytes_t const& input, std::size_t limit) {
    vexo::frame_reader_t reader(limit);
    reader.feed(input.data(), input.size());
    auto const frame = reader.next();  // parse_error_t above the limit
    if (!frame) {
        if (input.size() < vexo::frame_header_size) {
            throw input_error_t("the input ends inside a frame's 4-byte length: " +
                                std::to_string(input.size()) + " bytes");
        }
        throw input_error_t(
            "the input ends inside its frame: it announces " +
            std::to_string(reader.missing() + input.size() - vexo::frame_header_size) + " bytes, " +
            std::to_string(input.size() - vexo::frame_header_size) + " are there");
    }
    bytes_t payload = frame->to_vector();
    std::size_t const after = input.size() - vexo::frame_header_size - payload.size();
    if (after > 0) {
        throw input_error_t(std::to_string(after) + (after == 1 ? " byte" : " bytes") +
                            " after the frame: one frame is read");
    }
    return payload;
}

// Whether `bytes` read as one whole frame: its first 4 bytes, as a length,
// give the size of the rest. A capture pasted without --framed looks so.
bool looks_framed(bytes_t const& bytes) {
    if (bytes.size() < vexo::frame_header_size) {
        return false;
    }
    vexo::frame_reader_t reader(bytes.size() - vexo::frame_header_size);
    reader.feed(bytes.data(), bytes.size());
    try {
        auto const frame = reader.next();
        return frame && frame->size + vexo::frame_header_size == bytes.size();
    } catch (vexo::parse_error_t const&) {
        return false;  // announces more than there is
    }
}

template <class T>
nlohmann::ordered_json decode_to_json(bytes_t const& bytes) {
    try {
        return nlohmann::ordered_json(vexo::decode<T>(bytes));
    } catch (vexo::parse_error_t const& error) {
        throw vexo::parse_error_t(
            encwire::detail::with_member<T>(error.what(), {bytes.data(), bytes.size()}));
    }
}

// A reply's body: {"status": "ok", "headers": ...}, {"status": "rejected",
// "rejection": ...}, or for the statuses a service raises when it cannot read
// the request, {"status": "version_not_supported" or "malformed", "text": ...}.
nlohmann::ordered_json reply_json(encwire::reply_t const& reply) {
    nlohmann::ordered_json out;
    out["status"] = encwire::reply_status_name(reply.status());
    if (reply.ok()) {
        out["headers"] = reply.headers();
    } else {
        out[reply.status() == encwire::reply_status_t::rejected ? "rejection" : "text"] =
            std::string(reply.text());
    }
    return out;
}

nlohmann::ordered_json reply_body_json(bytes_t const& bytes) {
    return reply_json(encwire::parse_reply_body({bytes.data(), bytes.size()}));
}

nlohmann::ordered_json header_json(vexo::message_header_t const& header) {
    nlohmann::ordered_json out;
    out["schema"] = "EW";  // as has_message_header saw
    out["type"] = header.type;
    out["version"] = header.version;
    out["fingerprint"] = encwire::detail::hex32(header.fingerprint);
    out["body_length"] = header.body_size;
    return out;
}

// The session in a request message, read across versions by the rule.
nlohmann::ordered_json request_body_json(vexo::message_header_t const&, bytes_t const& payload) {
    vexo::byte_view_t const message{payload.data(), payload.size()};
    try {
        // Not a braced return: nlohmann reads {value} as an array of one.
        nlohmann::ordered_json body = encwire::parse_request(message);
        return body;
    } catch (encwire::request_error_t const& error) {
        if (error.status() != encwire::reply_status_t::rejected) {
            throw;
        }
        // The body did not decode: name the member, its offsets being the
        // body's.
        bytes_t const body(payload.begin() + vexo::message_header_size, payload.end());
        throw vexo::parse_error_t(encwire::detail::with_member<encwire::session_params_t>(
            error.what(), {body.data(), body.size()}));
    }
}

nlohmann::ordered_json headers_message_json(vexo::message_header_t const& header, bytes_t const&) {
    throw vexo::parse_error_t(
        "the frame holds a message of type " + std::to_string(header.type) +
        "; sample headers travel in a reply, after its status byte: decode it as " +
        (header.type == 1 ? "session-params" : "reply"));
}

nlohmann::ordered_json reply_message_json(vexo::message_header_t const&, bytes_t const& payload) {
    return reply_json(encwire::parse_reply_any_status({payload.data(), payload.size()}));
}

// A kind of message the tool reads, and writes unless `encode` is null.
struct message_kind_t {
    char const* name;  // on the command line
    // JSON from `file` to the encoding, as hex text or bytes.
    std::string (*encode)(std::string const& file, bool hex);
    // The body alone, as decode reads it without --framed.
    nlohmann::ordered_json (*decode)(bytes_t const& body);
    // The body of a frame's payload that starts with this header.
    nlohmann::ordered_json (*decode_message)(vexo::message_header_t const& header,
                                             bytes_t const& payload);
    std::size_t frame_limit;  // what a captured frame of it may hold
};

template <class T>
std::string encode_kind(std::string const& file, bool hex) {
    return encode_json<T>(file, encwire::json_limits_of<T>, hex);
}

// A message's body in a captured frame's payload that starts with `header`:
// a session as a service reads a request; headers, which travel in a
// reply, refused with the way to read them; any other message type by the
// rule of its versions.
template <class T>
nlohmann::ordered_json framed_body_json(vexo::message_header_t const& header,
                                        bytes_t const& payload) {
    if constexpr (std::is_same_v<T, encwire::session_params_t>) {
        return request_body_json(header, payload);
    } else if constexpr (std::is_same_v<T, encwire::sample_headers_t>) {
        return headers_message_json(header, payload);
    } else {
        vexo::byte_view_t const body{payload.data() + vexo::message_header_size,
                                     payload.size() - vexo::message_header_size};
        try {
            nlohmann::ordered_json read = vexo::decode_message<T>({payload.data(), payload.size()});
            return read;
        } catch (vexo::version_error_t const&) {
            throw;
        } catch (vexo::parse_error_t const& error) {
            throw vexo::parse_error_t(encwire::detail::with_member<T>(error.what(), body));
        }
    }
}

template <class T>
constexpr message_kind_t kind_of_message() {
    using row = encwire::detail::message_row_t<T>;
    return {row::tool_name, encode_kind<T>, decode_to_json<T>, framed_body_json<T>,
            row::frame_limit};
}

template <std::size_t... I>
constexpr std::array<message_kind_t, sizeof...(I) + 1> kinds_of(std::index_sequence<I...>) {
    return {kind_of_message<std::tuple_element_t<I, encwire::detail::message_table_t>>()...,
            message_kind_t{"reply", nullptr, reply_body_json, reply_message_json,
                           encwire::reply_limit}};
}

// The kinds, one row each: command lists, help texts and branches come from
// here. The message types of the protocol's table, then a reply's body,
// which is no message type of its own.
constexpr auto message_kinds = kinds_of(std::make_index_sequence<encwire::detail::message_count>());

message_kind_t const& kind_named(std::string const& name) {
    for (message_kind_t const& kind : message_kinds) {
        if (name == kind.name) {
            return kind;
        }
    }
    throw std::logic_error("no message kind " + name);  // CLI11 checked the name
}

// The names of the kinds that encode (or all), and as help lists them:
// "a or b", "a, b, or c".
std::vector<std::string> kind_names(bool encoded_only) {
    std::vector<std::string> names;
    for (message_kind_t const& kind : message_kinds) {
        if (!encoded_only || kind.encode != nullptr) {
            names.emplace_back(kind.name);
        }
    }
    return names;
}

std::string listed(std::vector<std::string> const& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += names.size() > 2 ? ", " : " ";
        }
        text += (i > 0 && i + 1 == names.size() ? "or " : "") + names[i];
    }
    return text;
}

// A captured frame's payload: {"header": ..., "body": ...}, the body as
// decode shows it without --framed; "header" is null for a payload without
// one (a peer of protocol version 1), whose body is all of it.
nlohmann::ordered_json decode_frame_payload(message_kind_t const& kind, bytes_t const& payload) {
    nlohmann::ordered_json out;
    if (!encwire::has_message_header({payload.data(), payload.size()})) {
        out["header"] = nullptr;
        out["body"] = kind.decode(payload);
        return out;
    }
    vexo::message_header_t const header =
        vexo::read_message_header({payload.data(), payload.size()});
    nlohmann::ordered_json body = kind.decode_message(header, payload);
    out["header"] = header_json(header);
    out["body"] = std::move(body);
    return out;
}

// Whether `bytes` start with a whole message header: a frame's payload
// without its 4-byte length.
bool looks_like_a_message(bytes_t const& bytes) {
    if (!encwire::has_message_header({bytes.data(), bytes.size()})) {
        return false;
    }
    try {
        vexo::read_message_header({bytes.data(), bytes.size()});
        return true;
    } catch (vexo::parse_error_t const&) {
        return false;
    }
}

struct codec_options_t {
    std::string type;
    std::string file;
    bool hex = false;
    bool framed = false;
};

void add_file(CLI::App& command, codec_options_t& options) {
    command.add_option("file", options.file, "input file; standard input when absent or -");
}

}  // namespace

void add_codec_commands(CLI::App& app, action_t& action) {
    auto options = std::make_shared<codec_options_t>();

    CLI::App* encode = app.add_subcommand("encode", "JSON in, wire bytes out");
    encode->add_option("type", options->type, listed(kind_names(true)))
        ->required()
        ->check(CLI::IsMember(kind_names(true)));
    add_file(*encode, *options);
    encode->add_flag("--hex", options->hex, "write one line of lowercase hex instead of bytes");
    encode->footer(
        "Example:\n  echo '{\"profile\": \"MAIN10\", \"opt_u32_1\": 4000}' | encwire encode "
        "--hex session-params");
    encode->callback([options, &action] {
        action = [options] {
            write_output(kind_named(options->type).encode(options->file, options->hex));
            return exit_ok;
        };
    });

    CLI::App* decode = app.add_subcommand("decode", "wire bytes in, JSON out");
    decode->add_option("type", options->type, listed(kind_names(false)))
        ->required()
        ->check(CLI::IsMember(kind_names(false)));
    add_file(*decode, *options);
    decode->add_flag("--hex", options->hex,
                     "read hex text instead of bytes: hex digits of either case, spaces, tabs "
                     "and line ends (as xxd -p writes them)");
    decode->add_flag("--framed", options->framed,
                     "the input is a frame as captured: its 4-byte little-endian length, then "
                     "the payload, a message: its header is shown, and its body read by the "
                     "version the header gives");
    decode->footer(
        "Examples:\n  encwire decode session-params params.bin\n"
        "  encwire decode --hex --framed reply <<< '11000000 4557 0200 0100 93714a4d 03000000 "
        "01 6e6f'\n"
        "  A reply's body decodes to {\"status\": \"ok\", \"headers\": ...}, "
        "{\"status\": \"rejected\", \"rejection\": ...}\n"
        "  or {\"status\": \"version_not_supported\" or \"malformed\", \"text\": ...}.\n"
        "  With --framed: {\"header\": {\"schema\", \"type\", \"version\", \"fingerprint\", "
        "\"body_length\"}, \"body\": ...},\n"
        "  the header null for a frame without one (protocol version 1), read as a bare body.");
    decode->callback([options, &action] {
        action = [options] {
            message_kind_t const& kind = kind_named(options->type);
            std::string const input = read_input(options->file);
            bytes_t bytes = options->hex ? from_hex(input) : bytes_t(input.begin(), input.end());
            if (options->framed) {
                bytes = payload_of_frame(bytes, kind.frame_limit);
            }
            std::string hint;
            try {
                write_output(
                    dump(options->framed ? decode_frame_payload(kind, bytes) : kind.decode(bytes)));
            } catch (vexo::parse_error_t const& error) {
                if (options->framed) {
                    throw;
                }
                if (looks_framed(bytes)) {
                    hint =
                        " (the first 4 bytes give the length of the rest, as in a captured "
                        "frame: add --framed)";
                } else if (looks_like_a_message(bytes)) {
                    hint =
                        " (it starts with a message header, as a frame's payload does: decode "
                        "the whole frame, its 4-byte length first, with --framed)";
                }
                if (hint.empty()) {
                    throw;
                }
                throw vexo::parse_error_t(error.what() + hint);
            }
            return exit_ok;
        };
    });

    auto port = std::make_shared<unsigned int>(encwire::default_port);
    CLI::App* endpoints = app.add_subcommand("endpoints", "the protocol's default endpoints");
    endpoints->add_option("--port", *port, "the port")
        ->check(decimal_in(0, 65535))
        ->capture_default_str();
    endpoints->footer("Example:\n  encwire endpoints --port 8080");
    endpoints->callback([port, &action] {
        action = [port] {
            vexo::socket_layer_t sockets;
            // The default endpoints are the local interfaces at the default
            // port; any other port lists the same interfaces.
            auto const list = vexo::local_interfaces(sockets, *port);
            std::string text;
            for (auto const& endpoint : list) {
                text += vexo::to_string(endpoint) + "\n";
            }
            write_output(text);
            return exit_ok;
        };
    });
}

}  // namespace encwire_tool
