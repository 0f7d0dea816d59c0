// encwire demo: a service and a client of the demo's protocol in one
// process, over TCP on the protocol's default endpoints.
//
//   1. The client sends a session's parameters; the service answers with the
//      sample headers.
//   2. The client sends parameters whose profile number is 7; the service
//      rejects that message and serves the next one.
//   3. A second connection announces a frame above the limit; the service
//      refuses it and closes the connection.
//
// Exits 0 when everything went as described.

#include <encwire/encwire.hpp>
#include <encwire/ostream.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vexo/codec.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "protocol.hpp"

namespace encwire_tool {

namespace {

constexpr std::chrono::seconds io_timeout(10);

// Lines from two threads, kept whole.
class demo_log_t {
  public:
    template <class... Parts>
    void line(char const* who, Parts const&... parts) {
        std::ostringstream text;
        text << who << ": ";
        (text << ... << parts);
        std::lock_guard<std::mutex> lock(mutex_);
        std::cout << text.str() << std::endl;
    }

  private:
    std::mutex mutex_;
};

// Serves one connection until the client closes it or breaks the framing.
void serve(vexo::connection_t& connection, demo_log_t& log) {
    connection.set_receive_timeout(io_timeout);
    bytes_t reply;
    for (;;) {
        std::optional<bytes_t> request;
        try {
            request = connection.receive_frame(request_limit);
        } catch (vexo::parse_error_t const& error) {
            log.line("service", "refused: ", error.what(), "; closing the connection");
            connection.close();
            return;
        }
        if (!request) {
            log.line("service", "the client closed the connection");
            return;
        }
        reply.clear();
        std::string const rejection = append_reply(request->data(), request->size(), reply);
        if (rejection.empty()) {
            log.line("service", "session ", vexo::decode<encwire::session_params_t>(*request));
        } else {
            log.line("service", "rejected a message: ", rejection);
        }
        connection.send_frame_in_place(reply);
    }
}

struct outcome_t {
    bool ok = true;
    void check(bool condition, std::string const& what, demo_log_t& log) {
        if (!condition) {
            ok = false;
            log.line("demo", "FAILED: ", what);
        }
    }
};

reply_t request_reply(vexo::connection_t& connection, encwire::session_params_t const& params) {
    connection.send_frame(vexo::encode(params));
    auto const frame = connection.receive_frame(reply_limit);
    if (!frame) {
        throw vexo::network_error_t(vexo::network_errc::peer_closed,
                                    "the service closed the connection without a reply");
    }
    return parse_reply(*frame);
}

void run_client(vexo::socket_layer_t& sockets, vexo::endpoint_t const& service, demo_log_t& log,
                outcome_t& outcome) {
    vexo::connection_t connection = sockets.connect(service);
    connection.set_receive_timeout(io_timeout);
    log.line("client", "connected to ", service);

    // 1. A session's parameters.
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.flag = true;
    params.opt_flag_1 = false;
    params.opt_u32_1 = 4000;
    log.line("client", "sending session ", params);
    reply_t reply = request_reply(connection, params);
    outcome.check(reply.accepted, "the valid session was not accepted", log);
    if (reply.accepted) {
        log.line("client", "received sample headers ", reply.headers);
        outcome.check(reply.headers == headers_for(params), "the sample headers differ", log);
    }

    // 2. Profile number 7, which names no profile.
    encwire::session_params_t bad = params;
    bad.profile = static_cast<encwire::profile_t>(7);
    log.line("client", "sending a session whose profile number is 7");
    reply = request_reply(connection, bad);
    log.line("client", "the service answered: ", reply.rejection);
    outcome.check(!reply.accepted && reply.rejection == "bad encwire::profile_t value 7",
                  "profile 7 was not rejected with its message", log);

    // The service goes on serving the connection.
    params.profile = encwire::profile_t::SCREEN_CONTENT;
    log.line("client", "sending session ", params);
    reply = request_reply(connection, params);
    outcome.check(reply.accepted, "the session after the rejection was not served", log);
    connection.shutdown_send();

    // 3. A frame above the limit, on a connection of its own.
    vexo::connection_t greedy = sockets.connect(service);
    greedy.set_receive_timeout(io_timeout);
    std::uint8_t const huge_frame[] = {0x00, 0x00, 0x00, 0x40};  // 1 GiB announced
    log.line("client", "announcing a frame of 1073741824 bytes on a second connection");
    greedy.send_all(huge_frame, sizeof huge_frame);
    bool const closed = !greedy.receive_frame(reply_limit).has_value();
    log.line("client",
             closed ? "the service closed that connection" : "the service answered that frame");
    outcome.check(closed, "the oversized frame was not refused", log);
}

// Why an endpoint could not be bound, for the "skipped" line.
std::string reason(vexo::network_error_t const& error) {
    if (error.code() == std::errc::address_in_use) {
        return "another service holds the port";
    }
    if (error.code() == std::errc::address_family_not_supported ||
        error.code() == std::errc::address_not_available) {
        return "this address family is switched off here";
    }
    return "the system refused it";
}

int run_demo(unsigned int port) {
    demo_log_t log;
    vexo::socket_layer_t sockets;
    std::vector<vexo::endpoint_t> const endpoints = port == encwire::default_port
                                                        ? encwire::default_endpoints(sockets)
                                                        : vexo::local_interfaces(sockets, port);
    std::vector<vexo::listener_t> listeners;
    for (auto const& endpoint : endpoints) {
        try {
            listeners.push_back(sockets.listen(endpoint));
            log.line("service", "listening on ", listeners.back().local_endpoint());
        } catch (vexo::network_error_t const& error) {
            log.line("service", "skipped ", endpoint, ": ", reason(error), " (", error.what(), ")");
        }
    }
    if (listeners.empty()) {
        throw vexo::network_error_t(std::make_error_code(std::errc::address_in_use),
                                    "no endpoint could be bound on port " + std::to_string(port) +
                                        "; choose another with --port N");
    }
    // The service takes the client's two connections on its first endpoint.
    vexo::listener_t& listener = listeners.front();
    listener.set_accept_timeout(io_timeout);
    bool service_ok = true;
    std::thread service([&] {
        try {
            for (int i = 0; i < 2; ++i) {
                vexo::connection_t connection = listener.accept();
                serve(connection, log);
            }
        } catch (std::exception const& error) {
            service_ok = false;
            log.line("service", "FAILED: ", error.what());
        }
    });
    outcome_t outcome;
    try {
        run_client(sockets, listener.local_endpoint(), log, outcome);
    } catch (std::exception const& error) {
        outcome.check(false, error.what(), log);
    }
    service.join();
    bool const ok = outcome.ok && service_ok;
    log.line("demo", ok ? "all steps went as expected" : "some steps FAILED");
    return ok ? exit_ok : exit_failure;
}

}  // namespace

void add_demo_command(CLI::App& app, action_t& action) {
    auto port = std::make_shared<unsigned int>(encwire::default_port);
    CLI::App* demo = app.add_subcommand(
        "demo", "a service and a client in one process, over TCP on the default endpoints");
    demo->add_option("--port", *port, "the port (default 11265; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    demo->callback([port, &action] { action = [port] { return run_demo(*port); }; });
}

}  // namespace encwire_tool
