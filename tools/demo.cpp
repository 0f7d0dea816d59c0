// encwire demo: a service and a client of the service protocol in one
// process, over TCP on the protocol's default endpoints: the service an
// encwire::server_t with a handler of its own, the client an
// encwire::client_t.
//
//   1. The client sends a session's parameters; the service answers with the
//      sample headers.
//   2. The client sends parameters whose profile number is 7; the service
//      rejects that message and serves the next one.
//   3. A second connection announces a frame above the limit; the service
//      refuses it and closes the connection.
//
// Exits 0 when everything went as described.

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/ostream.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include <common/reference_answer.hpp>
#include "commands.hpp"
#include "errors.hpp"
#include "options.hpp"

namespace encwire_tool {

namespace {

using vexo::bytes_t;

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

struct outcome_t {
    bool ok = true;
    void check(bool condition, std::string const& what, demo_log_t& log) {
        if (!condition) {
            ok = false;
            log.line("demo", "FAILED: ", what);
        }
    }
};

// Steps 1 and 2, on one connection, closed on return.
void run_sessions(vexo::endpoint_t const& service, demo_log_t& log, outcome_t& outcome) {
    encwire::client_t client({service}, io_timeout);
    log.line("client", "connected to ", service);

    // 1. A session's parameters.
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.flag = true;
    params.opt_flag_1 = false;
    params.opt_u32_1 = 4000;
    log.line("client", "sending session ", params);
    encwire::reply_t reply = client.request(params);
    outcome.check(reply.ok(), "the valid session was not accepted", log);
    if (reply.ok()) {
        log.line("client", "received sample headers ", reply.headers());
        outcome.check(reply.headers() == encwire_common::headers_for(params),
                      "the sample headers differ", log);
    }

    // 2. Profile number 7, which names no profile.
    encwire::session_params_t bad = params;
    bad.profile = static_cast<encwire::profile_t>(7);
    log.line("client", "sending a session whose profile number is 7");
    reply = client.request(bad);
    log.line("client", "the service answered: ", reply.text());
    outcome.check(reply == encwire::reply_t(encwire::reply_status_t::rejected,
                                            "bad encwire::profile_t value 7"),
                  "profile 7 was not rejected with its message", log);

    // The service goes on serving the connection.
    params.profile = encwire::profile_t::SCREEN_CONTENT;
    log.line("client", "sending session ", params);
    reply = client.request(params);
    outcome.check(reply.ok(), "the session after the rejection was not served", log);
}

void run_client(vexo::socket_layer_t& sockets, vexo::endpoint_t const& service, demo_log_t& log,
                outcome_t& outcome) {
    run_sessions(service, log, outcome);

    // 3. A frame above the limit, on a connection of its own.
    vexo::connection_t greedy = sockets.connect(service);
    greedy.set_receive_timeout(io_timeout);
    std::uint8_t const huge_frame[] = {0x00, 0x00, 0x00, 0x40};  // 1 GiB announced
    log.line("client", "announcing a frame of 1073741824 bytes on a second connection");
    greedy.send_all(huge_frame, sizeof huge_frame);
    bool const closed = !greedy.receive_frame(encwire::reply_limit).has_value();
    log.line("client",
             closed ? "the service closed that connection" : "the service answered that frame");
    outcome.check(closed, "the oversized frame was not refused", log);
}

int run_demo(unsigned int port) {
    demo_log_t log;
    encwire::server_options_t options;
    options.port = port;
    options.io_threads = 1;
    options.handler_threads = 1;
    options.handle_signals = false;
    options.log = [&log](encwire::log_level_t, std::string_view line) {
        log.line("service", line);
    };
    std::optional<encwire::server_t> server;
    try {
        server.emplace(options, [&log](encwire::session_params_t const& params,
                                       encwire::responder_t const& responder) {
            log.line("service", "session ", params);
            responder.answer(encwire_common::headers_for(params));
        });
    } catch (vexo::network_error_t const& error) {
        throw vexo::network_error_t(error.code(),
                                    std::string(error.what()) + "; choose another with --port N");
    }
    for (auto const& endpoint : server->endpoints()) {
        log.line("service", "listening on ", endpoint);
    }
    bool service_ok = true;
    std::thread service([&] {
        try {
            server->run();
        } catch (std::exception const& error) {
            service_ok = false;
            log.line("service", "FAILED: ", error.what());
        }
    });
    outcome_t outcome;
    try {
        vexo::socket_layer_t sockets;
        run_client(sockets, server->endpoints().front(), log, outcome);
    } catch (std::exception const& error) {
        outcome.check(false, error.what(), log);
    }
    server->stop();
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
    demo->footer("Example:\n  encwire demo --port 0   (a free port, the same on every address)");
    demo->add_option("--port", *port, "the port; 0 picks a free one")
        ->check(decimal_in(0, 65535))
        ->capture_default_str();
    demo->callback([port, &action] { action = [port] { return run_demo(*port); }; });
}

}  // namespace encwire_tool
