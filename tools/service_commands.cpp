// encwire serve | send

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/codec.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "log.hpp"
#include "options.hpp"
#include "percentile.hpp"
#include "service.hpp"

namespace encwire_tool {

namespace {

int run_serve(service_options_t const& options) {
    log_t log;
    service_t service(options, log);
    std::ostringstream listening;
    for (auto const& endpoint : service.endpoints()) {
        listening << "listening on " << endpoint << '\n';
    }
    // Scripts wait for these lines: they go out at once, or the service
    // says it cannot tell anyone where it listens, and exits.
    write_output(listening.str());
    service.run(true);
    log.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    return exit_ok;
}

struct send_options_t {
    std::string to;
    std::string file;
    std::size_t count = 0;
    double timeout_seconds = 30;
    bool raw = false;
    bool hex = false;
};

encwire::client_t connect_client(send_options_t const& options, std::chrono::milliseconds timeout) {
    if (!options.to.empty()) {
        return {options.to, timeout};
    }
    vexo::socket_layer_t sockets;
    return {encwire::default_endpoints(sockets), timeout};
}

int run_send(send_options_t const& options) {
    auto const timeout = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(options.timeout_seconds * 1000));
    bytes_t request;
    if (options.raw) {
        std::string const input = read_input(options.file);
        request = options.hex ? from_hex(input) : bytes_t(input.begin(), input.end());
    } else {
        encwire::session_params_t params;
        try {
            params = read_json(options.file, session_params_json).get<encwire::session_params_t>();
        } catch (vexo::parse_error_t const& error) {
            throw input_error_t(std::string("not sent, the input is no session: ") + error.what());
        }
        request = vexo::encode(params);
    }
    // One deadline for a single exchange: connecting, the request, the reply.
    auto const start = std::chrono::steady_clock::now();
    encwire::client_t client = connect_client(options, timeout);
    auto const exchange = [&](std::chrono::milliseconds limit) {
        client.set_timeout(limit);
        return client.request_raw(request.data(), request.size());
    };

    if (options.count == 0) {
        auto const left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
        encwire::reply_t const reply = exchange(std::max(left, std::chrono::milliseconds(1)));
        if (!reply.accepted) {
            std::cerr << "encwire: the service rejected it: " << printable(reply.rejection) << '\n';
            return exit_bad_input;
        }
        write_output(nlohmann::ordered_json(reply.headers).dump(2) + "\n");
        return exit_ok;
    }

    std::vector<double> micros;
    micros.reserve(std::min<std::size_t>(options.count, 1U << 20));
    std::size_t replies = 0;
    std::size_t rejections = 0;
    auto const first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < options.count; ++i) {
        auto const sent = std::chrono::steady_clock::now();
        encwire::reply_t const reply = exchange(timeout);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                .count());
        ++(reply.accepted ? replies : rejections);
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::ostringstream summary;
    summary << "replies " << replies << ", rejections " << rejections << ", median "
            << percentile(micros, 50) << " us, p99 " << percentile(micros, 99) << " us, "
            << static_cast<long>(static_cast<double>(options.count) / seconds) << " requests/s\n";
    write_output(summary.str());
    return rejections == 0 ? exit_ok : exit_bad_input;
}

}  // namespace

void add_service_commands(CLI::App& app, action_t& action) {
    auto serve_options = std::make_shared<service_options_t>();
    serve_options->threads = std::max(1U, std::thread::hardware_concurrency());
    auto idle_seconds = std::make_shared<double>(30);
    CLI::App* serve =
        app.add_subcommand("serve", "serve the service protocol on the default endpoints");
    serve->footer(
        "Example:\n  encwire serve --port 0 --threads 4\n"
        "  (prints \"listening on 127.0.0.1:PORT\" for each endpoint; SIGINT or SIGTERM stops it)");
    serve->add_option("--port", serve_options->port, "the port; 0 picks a free one")
        ->check(decimal_in(0, 65535))
        ->capture_default_str();
    serve
        ->add_option("--max-connections", serve_options->max_connections,
                     "connections served at once; newer ones are refused")
        ->check(decimal_in(1, 1 << 20))
        ->capture_default_str();
    serve
        ->add_option("--idle-timeout", *idle_seconds,
                     "seconds a client may neither send nor take anything, and the most a "
                     "frame may take to arrive from its first byte")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    serve
        ->add_option("--threads", serve_options->threads,
                     "worker threads, each with its own event loop")
        ->check(decimal_in(1, 256))
        ->capture_default_str();
    serve->callback([serve_options, idle_seconds, &action] {
        serve_options->idle_timeout = std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(*idle_seconds * 1000));
        action = [serve_options] { return run_serve(*serve_options); };
    });

    auto send_options = std::make_shared<send_options_t>();
    CLI::App* send = app.add_subcommand(
        "send", "send session parameters (JSON) to the service, print its sample headers");
    send->footer(
        "Examples:\n  echo '{\"profile\": \"MAIN10\"}' | encwire send --to localhost:11265\n"
        "  encwire send --raw --hex --to [::1]:11265 frame.hex   (the payload as it is)");
    send->add_option("--to", send_options->to,
                     "HOST:PORT of the service, [ADDRESS]:PORT for IPv6 (default: the first "
                     "default endpoint that answers)")
        ->check(host_port());
    send->add_option("file", send_options->file, "input file; standard input when absent or -");
    send->add_option("--count", send_options->count,
                     "send it N times on one connection and print a summary")
        ->check(decimal_in(1, 100000000));
    send->add_option("--timeout", send_options->timeout_seconds,
                     "seconds for the whole exchange: connecting, the request and the reply")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    send->add_flag("--raw", send_options->raw,
                   "send the input as the request's payload, as it is (wire bytes), unchecked");
    send->add_flag("--hex", send_options->hex,
                   "with --raw: the input is hex text (xxd -p output; spaces and newlines "
                   "ignored)");
    send->callback(
        [send_options, &action] { action = [send_options] { return run_send(*send_options); }; });
}

}  // namespace encwire_tool
