#include "support/service_process.hpp"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <system_error>

namespace encwire_test {

namespace {

std::vector<std::string> serve_argv(std::string const& tool, std::vector<std::string> const& args,
                                    std::uint16_t port) {
    std::vector<std::string> argv{tool, "serve", "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The port of a line "listening on 127.0.0.1:PORT"; 0 for any other line.
std::uint16_t loopback_port_of(std::string const& line) {
    std::string const prefix = "listening on 127.0.0.1:";
    auto const at = line.find(prefix);
    if (at == std::string::npos) {
        return 0;
    }
    // The prefix may stand anywhere in the line, but the digits must run to its end.
    char const* const first = line.data() + at + prefix.size();
    char const* const last = line.data() + line.size();
    std::uint16_t port = 0;
    auto const [end, error] = std::from_chars(first, last, port);
    // "99999" does not fit 16 bits, "42x" leaves `end` short of `last`, and no digits at all is an
    // error: each gives 0.
    return error == std::errc() && end == last ? port : 0;
}

}  // namespace

std::string tool_in_build_tree() {
    char path[4096] = {};
    // readlink() writes no terminating zero, so the length comes from its result; a failure gives
    // an empty path and so an empty answer.
    ssize_t const size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string const self(path, size > 0 ? static_cast<std::size_t>(size) : 0);
    auto const folder = self.rfind('/');
    // Two slashes back from the end: "/b/tests/t" has its last at 8 and the one before at 2, so
    // the tool is "/b/tools/encwire".
    auto const build = folder == std::string::npos ? folder : self.rfind('/', folder - 1);
    if (build == std::string::npos) {
        return {};
    }
    std::string tool = self.substr(0, build) + "/tools/encwire";
    return ::access(tool.c_str(), X_OK) == 0 ? tool : std::string();
}

service_process_t::service_process_t(std::string const& tool, std::vector<std::string> const& args,
                                     std::uint16_t port, error_output_t errors)
    : process_(serve_argv(tool, args, port), errors) {
    // The listening lines come first, one an endpoint; a line that is not
    // there in time, or the end of the output, ends the wait.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A line for another endpoint leaves port_ at 0 and the next is read, with only the time left
    // of the 10 s.
    while (port_ == 0) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        std::string const line = process_.read_line(left);
        if (line.empty()) {
            break;
        }
        port_ = loopback_port_of(line);
    }
}

service_process_t::~service_process_t() {
    // A wait of zero only asks whether it has exited; if so, no signal is sent.
    if (process_.wait(std::chrono::milliseconds(0)) < 0) {
        process_.signal(SIGTERM);
        // SIGTERM stays pending in a stopped process and is acted on only once SIGCONT lets it
        // run.
        process_.signal(SIGCONT);  // a test may have left it stopped
        process_.wait(std::chrono::seconds(3));
    }
}

std::string service_process_t::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace encwire_test
