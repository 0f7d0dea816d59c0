// encwire: the protocol's values from the command line.
//
//   encwire encode session-params|sample-headers [FILE] [--hex]
//   encwire decode session-params|sample-headers|reply [FILE] [--hex] [--framed]
//   encwire endpoints [--port N]
//   encwire demo [--port N]
//   encwire serve [--port N] [--threads N] [--max-connections N]
//                 [--max-connections-per-peer N] [--idle-timeout SECONDS]
//                 [--listen HOST:PORT]... [--insecure-listen] [--reuse-port]
//                 [--accept-proxy-from CIDR]...
//                 [--drain-grace SECONDS] [--metrics HOST:PORT]
//                 [--log-format text|json] [--log-level debug|info|warning|error]
//                 [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE] [--tls-allow NAME]...]
//   encwire send [--to HOST:PORT] [FILE] [--timeout SECONDS] [--retries N]
//                [--count N [--pipeline N] [--connections M]] [--raw [--hex]]
//                [--tls-ca FILE [--tls-cert FILE --tls-key FILE] [--tls-server-name NAME]]
//   encwire health [HOST:PORT] [--timeout SECONDS]
//
// Exit codes: 0 success; 1 bad input (one line on standard error, nothing on
// standard output); 2 a usage error; 3 a peer or the system failed; 4 (health)
// the service is draining; 5 (send) it stayed busy through the retries. The
// man page, packaging/encwire.1.in, is held to --help by man.encwire_matches_help.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "version.hpp"

namespace {

// One line on standard error, whatever bytes the message holds (a peer's
// or the user's text among them), with the tool's name once.
int fail(int code, std::string what) {
    std::string const name = "encwire: ";
    if (what.compare(0, name.size(), name) == 0) {
        what.erase(0, name.size());
    }
    std::cerr << name << encwire_tool::printable(what) << '\n';
    return code;
}

// What the command wrote must have reached standard output.
int checked_output(int code) {
    std::cout.flush();
    if (!std::cout) {
        return fail(encwire_tool::exit_failure, "cannot write standard output");
    }
    return code;
}

// Descriptors 0-2 closed at start are taken by /dev/null, or the first
// socket or file would get the number, and `encwire send >&-` would write its
// output into its connection. Each is opened the wrong way round (standard
// input for writing, the outputs for reading), so that using it fails with
// EBADF as the closed descriptor would: output that cannot be written is
// reported and exits 3, as it does for a full disk. Exits 3 when /dev/null
// cannot be opened; a message to a closed standard error is lost harmlessly.
int hold_standard_descriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, the lower ones being open.
        int const held = ::open("/dev/null", descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held != descriptor) {
            return fail(encwire_tool::exit_failure,
                        "cannot open /dev/null in place of the closed descriptor " +
                            std::to_string(descriptor) + ": " +
                            std::generic_category().message(errno));
        }
    }
    return encwire_tool::exit_ok;
}

int run(int argc, char** argv) {
    using namespace encwire_tool;
    CLI::App app{
        "The HEVC encoding protocol's values: JSON and wire forms, endpoints, a service and a "
        "client",
        "encwire"};
    app.set_version_flag("--version", version_text(),
                         "print the version of the libraries the tool runs with");
    app.require_subcommand(1);
    action_t action;
    add_codec_commands(app, action);
    add_demo_command(app, action);
    add_service_commands(app, action);
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        int const code = app.exit(error);
        return checked_output(code == 0 ? exit_ok : exit_usage);
    }
    try {
        return checked_output(action());
    } catch (vexo::parse_error_t const& error) {
        return fail(exit_bad_input, error.what());
    } catch (input_error_t const& error) {
        return fail(exit_bad_input, error.what());
    } catch (nlohmann::json::exception const&) {
        return fail(exit_bad_input, "the input does not fit the message type");
    } catch (vexo::network_error_t const& error) {
        // A host the resolver does not know is the user's input; the rest,
        // a temporary resolver failure included, is the network's.
        return fail(
            error.code() == vexo::network_errc::host_not_found ? exit_bad_input : exit_failure,
            error.what());
    } catch (std::system_error const& error) {
        return fail(exit_failure, error.what());
    } catch (std::exception const& error) {
        return fail(exit_failure, error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe or socket is an error to report (EPIPE), never a reason
    // to die: `encwire serve 2>&1 | head` must go on serving.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (int const code = hold_standard_descriptors(); code != encwire_tool::exit_ok) {
            return code;
        }
        return run(argc, argv);
    } catch (...) {
        return encwire_tool::exit_failure;  // not even the message could be written
    }
}
