#pragma once

// The tool's subcommands. Each adds itself to the command line; when it is
// the one chosen, parsing sets `action` to what it does, which returns the
// exit code.

#include <functional>

#include <CLI/CLI.hpp>

namespace encwire_tool {

using action_t = std::function<int()>;

void add_codec_commands(CLI::App& app, action_t& action);  // encode, decode, endpoints
void add_demo_command(CLI::App& app, action_t& action);
void add_service_commands(CLI::App& app, action_t& action);  // serve, health, send

}  // namespace encwire_tool
