// encwire serve | send

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>
#include <encwire/tls_client.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>

#include "answer.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "log.hpp"
#include "options.hpp"
#include "percentile.hpp"
#include "wire_members.hpp"

namespace encwire_tool {

namespace {

int run_serve(encwire::server_options_t options) {
    log_t log;
    options.log = [&log](encwire::log_level_t, std::string_view line) {
        log.line(std::string(line));
    };
    // The answer is a pure function of the request, made at once: it runs on
    // the I/O threads, with no hop to a pool.
    options.handler_threads = 0;
    encwire::server_t server(options, [](encwire::session_params_t const& params,
                                         encwire::responder_t const& responder) {
        responder.answer(headers_for(params));
    });
    std::ostringstream listening;
    for (auto const& endpoint : server.endpoints()) {
        listening << "listening on " << endpoint << '\n';
    }
    // Scripts wait for these lines: they go out at once, or the service
    // says it cannot tell anyone where it listens, and exits. Signals are
    // handled from the server's making on, before them.
    write_output(listening.str());
    server.run();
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
    encwire::tls_client_options_t tls;  // on when tls.ca_file is set
};

encwire::client_t connect_client(send_options_t const& options, std::chrono::milliseconds timeout) {
    if (!options.to.empty()) {
        return {options.to, timeout};
    }
    vexo::socket_layer_t sockets;
    return {encwire::default_endpoints(sockets), timeout};
}

using deadline_t = std::optional<std::chrono::steady_clock::time_point>;

// A message for wrapping: without the "encwire: " that it may start with.
std::string inner(std::string const& text) {
    std::string const prefix = "encwire: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// The service for --raw. client_t reads each reply as this build's protocol
// does, and a reply in another (a service of protocol version 1 answers
// without a header) reaches its caller only as an error; here the input goes
// out as it is and the reply comes back as it was sent, to be shown for
// what it is.
class raw_peer_t {
  public:
    raw_peer_t(send_options_t const& options, deadline_t deadline) {
        vexo::socket_layer_t sockets;
        std::vector<vexo::endpoint_t> const candidates =
            options.to.empty() ? encwire::default_endpoints(sockets)
                               : vexo::resolve(vexo::parse_host_port(options.to));
        if (candidates.empty()) {
            throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                        "encwire: no endpoint to connect to");
        }
        for (std::size_t i = 0;; ++i) {
            try {
                connection_ = sockets.connect(candidates[i], time_left(candidates[i], deadline));
                return;
            } catch (vexo::network_error_t const&) {
                if (i + 1 == candidates.size()) {
                    throw;
                }
            }
        }
    }

    // The payload of the reply to a request frame holding `payload`. A
    // failure ends the run, so the connection is not used again after one.
    bytes_t exchange(bytes_t const& payload, deadline_t deadline) {
        std::optional<bytes_t> reply;
        try {
            connection_.set_deadline(deadline);
            connection_.send_frame(payload);
            reply = connection_.receive_frame(encwire::reply_limit);
        } catch (vexo::parse_error_t const& error) {
            throw encwire::protocol_error_t("encwire: the service's reply: " + inner(error.what()));
        } catch (vexo::network_error_t const& error) {
            if (error.code() == vexo::network_errc::peer_closed) {
                throw encwire::protocol_error_t(
                    "encwire: the service closed the connection inside its reply");
            }
            throw;
        }
        if (!reply) {
            throw encwire::protocol_error_t(
                "encwire: the service closed the connection without a reply");
        }
        return std::move(*reply);
    }

  private:
    static std::chrono::milliseconds time_left(vexo::endpoint_t const& to, deadline_t deadline) {
        if (!deadline) {
            return std::chrono::milliseconds(0);  // no limit
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw vexo::network_error_t(std::make_error_code(std::errc::timed_out),
                                        "encwire: cannot connect to " + vexo::to_string(to));
        }
        return left;
    }

    vexo::connection_t connection_;
};

// A reply to raw bytes, as the service sent it.
struct raw_reply_t {
    reply_body_t body;
    bool headerless = false;  // a service of protocol version 1
};

// Whatever status it has; encwire::protocol_error_t for a payload that is no
// reply of either protocol version.
raw_reply_t read_raw_reply(bytes_t const& payload) {
    vexo::byte_view_t const message{payload.data(), payload.size()};
    raw_reply_t reply;
    reply.headerless = !has_message_header(message);
    try {
        reply.body = reply.headerless ? read_reply_body(message) : read_reply_message(message);
    } catch (vexo::parse_error_t const& error) {
        throw encwire::protocol_error_t("encwire: the service's reply: " + inner(error.what()));
    }
    return reply;
}

// What the service said when it did not serve the request, as one line:
// "the service rejected it: bad encwire::profile_t value 7".
std::string refusal_line(encwire::reply_status_t status, std::string const& text, bool headerless) {
    std::string line = "encwire: ";
    switch (status) {
        case encwire::reply_status_t::rejected:
            line += "the service rejected it";
            break;
        case encwire::reply_status_t::version_not_supported:
            line += "the service does not read this version (version not supported)";
            break;
        default:
            line += "the service could not read it as a request message (malformed)";
            break;
    }
    if (headerless) {
        line += ", in protocol version 1's format (no message header)";
    }
    return line + ": " + printable(text) + "\n";
}

int run_send(send_options_t const& options) {
    auto const timeout = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(options.timeout_seconds * 1000));
    bytes_t raw;
    encwire::session_params_t params;
    if (options.raw) {
        std::string const input = read_input(options.file);
        raw = options.hex ? from_hex(input) : bytes_t(input.begin(), input.end());
    } else {
        try {
            params = read_json(options.file, session_params_json).get<encwire::session_params_t>();
        } catch (vexo::parse_error_t const& error) {
            throw input_error_t(std::string("not sent, the input is no session: ") + error.what());
        }
    }
    // One deadline for a single exchange: connecting, the request, the reply.
    auto const start = std::chrono::steady_clock::now();
    std::optional<encwire::client_t> client;
    std::optional<raw_peer_t> peer;
    std::optional<encwire::tls_client_t> tls_client;
    if (!options.tls.ca_file.empty()) {
        tls_client.emplace(options.to, options.tls, timeout);
    } else if (options.raw) {
        peer.emplace(options, vexo::deadline_after(timeout));
    } else {
        client.emplace(connect_client(options, timeout));
    }
    // The service's answer, whatever its status; with --raw, also one that
    // this build's client would not read as a reply (protocol version 1's).
    auto const exchange = [&](std::chrono::milliseconds limit) {
        if (options.raw && !tls_client) {
            return read_raw_reply(peer->exchange(raw, vexo::deadline_after(limit)));
        }
        encwire::reply_t reply;
        if (tls_client) {
            // Over TLS, --raw's reply is read as this build's: a service of
            // protocol version 1 has no TLS.
            tls_client->set_timeout(limit);
            reply = options.raw ? tls_client->request_raw(raw.data(), raw.size())
                                : tls_client->request(params);
        } else {
            client->set_timeout(limit);
            reply = client->request(params);
        }
        raw_reply_t answer;
        answer.body.status =
            reply.accepted ? encwire::reply_status_t::ok : encwire::reply_status_t::rejected;
        answer.body.headers = reply.headers;
        answer.body.text = reply.rejection;
        return answer;
    };

    try {
        if (options.count == 0) {
            auto const left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start);
            raw_reply_t const reply = exchange(std::max(left, std::chrono::milliseconds(1)));
            if (reply.body.status != encwire::reply_status_t::ok) {
                // The input, the user's session or bytes, is what the
                // service refused.
                std::cerr << refusal_line(reply.body.status, reply.body.text, reply.headerless);
                return exit_bad_input;
            }
            write_output(nlohmann::ordered_json(reply.body.headers).dump(2) + "\n");
            return exit_ok;
        }

        std::vector<double> micros;
        micros.reserve(std::min<std::size_t>(options.count, 1U << 20));
        std::size_t replies = 0;
        std::size_t rejections = 0;
        auto const first = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < options.count; ++i) {
            auto const sent = std::chrono::steady_clock::now();
            raw_reply_t const reply = exchange(timeout);
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                    .count());
            ++(reply.body.status == encwire::reply_status_t::ok ? replies : rejections);
        }
        double const seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        std::ostringstream summary;
        summary << "replies " << replies << ", rejections " << rejections << ", median "
                << percentile(micros, 50) << " us, p99 " << percentile(micros, 99) << " us, "
                << static_cast<long>(static_cast<double>(options.count) / seconds)
                << " requests/s\n";
        write_output(summary.str());
        return rejections == 0 ? exit_ok : exit_bad_input;
    } catch (encwire::reply_error_t const& error) {
        // The client's own request, which this build sends correctly, is
        // one the service cannot read (an older or newer service, or one
        // that breaks the protocol): the peer failed, not the input.
        std::cerr << refusal_line(error.status(), inner(error.what()), false);
        return exit_failure;
    }
}

}  // namespace

void add_service_commands(CLI::App& app, action_t& action) {
    auto serve_options = std::make_shared<encwire::server_options_t>();
    serve_options->io_threads = std::max(1U, std::thread::hardware_concurrency());
    auto idle_seconds = std::make_shared<double>(30);
    CLI::App* serve =
        app.add_subcommand("serve", "serve the service protocol on the default endpoints");
    serve->footer(
        "Example:\n  encwire serve --port 0 --threads 4\n"
        "  (prints \"listening on 127.0.0.1:PORT\" for each endpoint; SIGINT or SIGTERM stops it,\n"
        "  SIGHUP reloads the TLS files, or is logged and ignored without TLS)\n"
        "  encwire serve --tls-cert server.pem --tls-key server.key --tls-client-ca clients.pem\n"
        "    --tls-allow CN=encoder-1   (TLS with client certificates)");
    serve->add_option("--port", serve_options->port, "the port; 0 picks a free one")
        ->check(decimal_in(0, 65535))
        ->capture_default_str();
    serve
        ->add_option("--max-connections", serve_options->max_connections,
                     "connections served at once; newer ones are refused")
        ->check(decimal_in(1, 1 << 20))
        ->capture_default_str();
    serve
        ->add_option("--max-connections-per-peer", serve_options->max_connections_per_peer,
                     "connections served at once from one address; 0 for no cap (behind a load "
                     "balancer every connection comes from one address)")
        ->check(decimal_in(0, 1 << 20))
        ->capture_default_str();
    serve
        ->add_option("--idle-timeout", *idle_seconds,
                     "seconds a client may neither send nor take anything, and the most a "
                     "frame may take to arrive from its first byte")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    serve
        ->add_option("--threads", serve_options->io_threads,
                     "worker threads, each with its own event loop")
        ->check(decimal_in(1, 256))
        ->capture_default_str();
    serve
        ->add_option("--tls-cert", serve_options->tls.certificate_chain,
                     "PEM file of the service's certificate and its chain: TLS on every "
                     "connection (SIGHUP reads the TLS files again)")
        ->check(CLI::ExistingFile);
    serve->add_option("--tls-key", serve_options->tls.private_key, "PEM file of its private key")
        ->check(CLI::ExistingFile);
    serve
        ->add_option("--tls-client-ca", serve_options->tls.client_ca,
                     "PEM file of the CAs whose client certificates are taken: every client "
                     "must present one")
        ->check(CLI::ExistingFile);
    serve->add_option("--tls-allow", serve_options->tls.allowed_clients,
                      "with --tls-client-ca: take only a client certificate whose subject "
                      "(RFC 2253), common name, or a DNS, URI, e-mail or IP alternative name is "
                      "this; repeatable");
    serve->callback([serve_options, idle_seconds, &action] {
        auto const& tls = serve_options->tls;
        if (tls.certificate_chain.empty() != tls.private_key.empty()) {
            throw CLI::ValidationError("--tls-cert and --tls-key", "go together");
        }
        if (!tls.client_ca.empty() && tls.certificate_chain.empty()) {
            throw CLI::ValidationError("--tls-client-ca", "needs --tls-cert and --tls-key");
        }
        if (!tls.allowed_clients.empty() && tls.client_ca.empty()) {
            throw CLI::ValidationError("--tls-allow", "needs --tls-client-ca");
        }
        serve_options->idle_timeout = std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(*idle_seconds * 1000));
        action = [serve_options] { return run_serve(*serve_options); };
    });

    auto send_options = std::make_shared<send_options_t>();
    CLI::App* send = app.add_subcommand(
        "send", "send session parameters (JSON) to the service, print its sample headers");
    send->footer(
        "Examples:\n  echo '{\"profile\": \"MAIN10\"}' | encwire send --to localhost:11265\n"
        "  encwire send --raw --hex --to [::1]:11265 payload.hex   (the payload as it is)\n"
        "Exit 1 when the service rejects the session, or answers --raw bytes with anything but "
        "headers;\nexit 3 when it does not read the version this build sends (version not "
        "supported) or calls\nits request malformed.");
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
                   "send the input as the request's payload, as it is (wire bytes: a message "
                   "header and a body, or anything else), unchecked, and show the service's "
                   "answer, whatever its status or protocol version");
    send->add_flag("--hex", send_options->hex,
                   "with --raw: the input is hex text (xxd -p output; spaces and newlines "
                   "ignored)");
    send->add_option("--tls-ca", send_options->tls.ca_file,
                     "PEM file of the CAs to trust: TLS to a service whose certificate chains to "
                     "one of them and names the host of --to (SSLKEYLOGFILE, when set, gets the "
                     "session keys)")
        ->check(CLI::ExistingFile);
    send->add_option("--tls-cert", send_options->tls.certificate_chain,
                     "PEM file of the client certificate, for a service that asks for one")
        ->check(CLI::ExistingFile);
    send->add_option("--tls-key", send_options->tls.private_key, "PEM file of its private key")
        ->check(CLI::ExistingFile);
    send->add_option("--tls-server-name", send_options->tls.server_name,
                     "the name the service's certificate must carry (default: the host of --to)");
    send->callback([send_options, &action] {
        auto const& tls = send_options->tls;
        bool const any_tls =
            !tls.certificate_chain.empty() || !tls.private_key.empty() || !tls.server_name.empty();
        if (any_tls && tls.ca_file.empty()) {
            throw CLI::ValidationError("--tls-cert, --tls-key and --tls-server-name",
                                       "need --tls-ca");
        }
        if (tls.certificate_chain.empty() != tls.private_key.empty()) {
            throw CLI::ValidationError("--tls-cert and --tls-key", "go together");
        }
        if (!tls.ca_file.empty() && send_options->to.empty()) {
            throw CLI::ValidationError("--tls-ca", "needs --to HOST:PORT");
        }
        action = [send_options] { return run_send(*send_options); };
    });
}

}  // namespace encwire_tool
