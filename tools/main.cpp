// encwire: the protocol's values from the command line.
//
//   encwire encode session-params|sample-headers [FILE] [--hex]
//   encwire decode session-params|sample-headers [FILE] [--hex]
//   encwire endpoints [--port N]
//   encwire demo [--port N]
//   encwire serve [--port N] [--max-connections N] [--idle-timeout SECONDS]
//   encwire send [--to HOST:PORT] [FILE] [--count N]
//
// Exit codes: 0 success; 1 bad input (one line on standard error, nothing on
// standard output); 2 a usage error; 3 a peer or the system failed.

#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

#include "commands.hpp"
#include "errors.hpp"

namespace {

int fail(int code, char const* what) {
    std::cerr << "encwire: " << what << '\n';
    return code;
}

int run(int argc, char** argv) {
    using namespace encwire_tool;
    CLI::App app{
        "The HEVC encoding protocol's values: JSON and wire forms, endpoints, a service and a "
        "client",
        "encwire"};
    app.require_subcommand(1);
    action_t action;
    add_codec_commands(app, action);
    add_demo_command(app, action);
    add_service_commands(app, action);
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        int const code = app.exit(error);
        return code == 0 ? exit_ok : exit_usage;
    }
    try {
        return action();
    } catch (vexo::parse_error_t const& error) {
        return fail(exit_bad_input, error.what());
    } catch (input_error const& error) {
        return fail(exit_bad_input, error.what());
    } catch (nlohmann::json::exception const& error) {
        return fail(exit_bad_input, error.what());
    } catch (std::system_error const& error) {  // network_error_t among them
        return fail(exit_failure, error.what());
    } catch (std::exception const& error) {
        return fail(exit_failure, error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        return encwire_tool::exit_failure;  // not even the message could be written
    }
}
