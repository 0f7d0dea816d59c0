// encwire serve | send

#include <encwire/encwire.hpp>
#include <encwire/json.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/codec.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "log.hpp"
#include "net.hpp"
#include "protocol.hpp"
#include "service.hpp"

namespace encwire_tool {

namespace {

int run_serve(service_options_t const& options) {
    // SIGINT and SIGTERM reach the service's loop through a signalfd: block
    // them in every thread, before the log starts its own.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    log_t log;
    service_t service(options, log);
    for (auto const& endpoint : service.endpoints()) {
        std::cout << "listening on " << endpoint << std::endl;  // flushed: scripts wait for it
    }
    service.run(true);
    return exit_ok;
}

// "127.0.0.1:11265", "[::1]:11265" or "localhost:11265".
vexo::endpoint_t parse_peer(std::string const& text) {
    std::size_t const colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        throw input_error("--to " + text + ": expected HOST:PORT");
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int const status = ::getaddrinfo(host.c_str(), text.c_str() + colon + 1, &hints, &found);
    if (status != 0 || found == nullptr) {
        throw input_error("--to " + text + ": " + ::gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    return from_sockaddr(*found->ai_addr);
}

// The given peer, or the first default endpoint that answers.
vexo::connection_t connect_to(vexo::socket_layer_t& sockets, std::string const& to) {
    if (!to.empty()) {
        return sockets.connect(parse_peer(to));
    }
    std::vector<vexo::endpoint_t> const endpoints = encwire::default_endpoints(sockets);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        try {
            return sockets.connect(endpoints[i]);
        } catch (vexo::network_error_t const&) {
            if (i + 1 == endpoints.size()) {
                throw;
            }
        }
    }
    throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                "encwire send: no default endpoint");
}

struct send_options_t {
    std::string to;
    std::string file;
    std::size_t count = 0;
};

reply_t exchange(vexo::connection_t& connection, bytes_t const& request) {
    connection.send_frame(request);
    auto const frame = connection.receive_frame(reply_limit);
    if (!frame) {
        throw vexo::network_error_t(vexo::network_errc::peer_closed,
                                    "encwire send: the service closed the connection");
    }
    return parse_reply(*frame);
}

int run_send(send_options_t const& options) {
    auto const params =
        nlohmann::ordered_json::parse(read_input(options.file)).get<encwire::session_params_t>();
    bytes_t const request = vexo::encode(params);
    vexo::socket_layer_t sockets;
    vexo::connection_t connection = connect_to(sockets, options.to);
    connection.set_receive_timeout(std::chrono::seconds(30));

    if (options.count == 0) {
        reply_t const reply = exchange(connection, request);
        if (!reply.accepted) {
            std::cerr << "encwire: rejected: " << reply.rejection << '\n';
            return exit_bad_input;
        }
        write_output(nlohmann::ordered_json(reply.headers).dump(2) + "\n");
        return exit_ok;
    }

    std::vector<double> micros;
    micros.reserve(options.count);
    std::size_t replies = 0;
    std::size_t rejections = 0;
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < options.count; ++i) {
        auto const sent = std::chrono::steady_clock::now();
        reply_t const reply = exchange(connection, request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                .count());
        ++(reply.accepted ? replies : rejections);
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    std::ostringstream summary;
    summary << "replies " << replies << ", rejections " << rejections << ", median "
            << micros[micros.size() / 2] << " us, p99 " << micros[micros.size() * 99 / 100]
            << " us, " << static_cast<long>(static_cast<double>(options.count) / seconds)
            << " requests/s\n";
    write_output(summary.str());
    return rejections == 0 ? exit_ok : exit_bad_input;
}

}  // namespace

void add_service_commands(CLI::App& app, action_t& action) {
    auto serve_options = std::make_shared<service_options_t>();
    auto idle_seconds = std::make_shared<double>(30);
    CLI::App* serve =
        app.add_subcommand("serve", "serve the demo's protocol on the default endpoints");
    serve->add_option("--port", serve_options->port, "the port (default 11265; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    serve
        ->add_option("--max-connections", serve_options->max_connections,
                     "connections served at once; newer ones are refused (default 1024)")
        ->check(CLI::Range(1, 1 << 20));
    serve
        ->add_option("--idle-timeout", *idle_seconds,
                     "seconds a client may send nothing, or stop inside a frame (default 30)")
        ->check(CLI::Range(0.001, 86400.0));
    serve->callback([serve_options, idle_seconds, &action] {
        serve_options->idle_timeout =
            std::chrono::milliseconds(static_cast<long>(*idle_seconds * 1000));
        action = [serve_options] { return run_serve(*serve_options); };
    });

    auto send_options = std::make_shared<send_options_t>();
    CLI::App* send = app.add_subcommand(
        "send", "send session parameters (JSON) to the service, print its sample headers");
    send->add_option("--to", send_options->to,
                     "HOST:PORT of the service (default: the first default endpoint)");
    send->add_option("file", send_options->file, "input file; standard input when absent or -");
    send->add_option("--count", send_options->count,
                     "send it N times on one connection and print a summary")
        ->check(CLI::Range(1, 100000000));
    send->callback(
        [send_options, &action] { action = [send_options] { return run_send(*send_options); }; });
}

}  // namespace encwire_tool
