// encwire encode | decode | endpoints

#include <encwire/encwire.hpp>
#include <encwire/json.hpp>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <vexo/codec.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/socket_layer.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"

namespace encwire_tool {

namespace {

// The message types the tool reads and writes, by their command-line names.
std::vector<std::string> const type_names = {"session-params", "sample-headers"};

template <class T>
std::string encode_json(std::string const& text, bool hex) {
    T const value = parse_json(text).get<T>();
    bytes_t const bytes = vexo::encode(value);
    return hex ? to_hex(bytes) + "\n" : std::string(bytes.begin(), bytes.end());
}

template <class T>
std::string decode_to_json(std::string const& input, bool hex) {
    bytes_t const bytes = hex ? from_hex(input) : bytes_t(input.begin(), input.end());
    T const value = vexo::decode<T>(bytes);
    return nlohmann::ordered_json(value).dump(2) + "\n";
}

struct codec_options_t {
    std::string type;
    std::string file;
    bool hex = false;
};

void add_type_and_file(CLI::App& command, codec_options_t& options) {
    command.add_option("type", options.type, "session-params or sample-headers")
        ->required()
        ->check(CLI::IsMember(type_names));
    command.add_option("file", options.file, "input file; standard input when absent or -");
}

}  // namespace

void add_codec_commands(CLI::App& app, action_t& action) {
    auto options = std::make_shared<codec_options_t>();

    CLI::App* encode = app.add_subcommand("encode", "JSON in, wire bytes out");
    add_type_and_file(*encode, *options);
    encode->add_flag("--hex", options->hex, "write one line of lowercase hex instead of bytes");
    encode->callback([options, &action] {
        action = [options] {
            std::string const input = read_input(options->file);
            write_output(options->type == "session-params"
                             ? encode_json<encwire::session_params_t>(input, options->hex)
                             : encode_json<encwire::sample_headers_t>(input, options->hex));
            return exit_ok;
        };
    });

    CLI::App* decode = app.add_subcommand("decode", "wire bytes in, JSON out");
    add_type_and_file(*decode, *options);
    decode->add_flag("--hex", options->hex, "read hex text (white space ignored) instead of bytes");
    decode->callback([options, &action] {
        action = [options] {
            std::string const input = read_input(options->file);
            write_output(options->type == "session-params"
                             ? decode_to_json<encwire::session_params_t>(input, options->hex)
                             : decode_to_json<encwire::sample_headers_t>(input, options->hex));
            return exit_ok;
        };
    });

    auto port = std::make_shared<unsigned int>(encwire::default_port);
    CLI::App* endpoints = app.add_subcommand("endpoints", "the protocol's default endpoints");
    endpoints->add_option("--port", *port, "the port (default 11265)")->check(CLI::Range(0, 65535));
    endpoints->callback([port, &action] {
        action = [port] {
            vexo::socket_layer_t sockets;
            auto const list = *port == encwire::default_port
                                  ? encwire::default_endpoints(sockets)
                                  : vexo::local_interfaces(sockets, *port);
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
