// encwire serve | health | send

#include <encwire/async_client.hpp>
#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>
#include <encwire/tls_client.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>

#include <common/percentile.hpp>
#include <common/reference_answer.hpp>
#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "log.hpp"
#include "loopback.hpp"
#include "options.hpp"
#include "systemd.hpp"

namespace encwire_tool {

namespace {

// What serve takes beside the server's options.
struct serve_flags_t {
    // The two durations are kept as doubles because the options accept fractions of a second. The
    // serve callback converts them to milliseconds in server_options_t before the action is
    // stored, so run_serve() reads just the listen and log members of this struct.
    double idle_seconds = 30;
    double drain_grace_seconds = 0;
    bool insecure_listen = false;
    std::string log_format = "text";
    std::string log_level = "info";
};

// The --log-level check admits four names, so the final fallthrough to info is reached by "info"
// itself. A new level needs both a branch here and an entry in that check; with the check alone it
// would quietly log at info.
encwire::log_level_t level_named(std::string const& name) {
    if (name == "debug") {
        return encwire::log_level_t::debug;
    }
    if (name == "warning") {
        return encwire::log_level_t::warning;
    }
    return name == "error" ? encwire::log_level_t::error : encwire::log_level_t::info;
}

// Whether every address `where` names is this machine's loopback.
bool is_loopback(std::string const& where) {
    vexo::host_port_t const parsed = vexo::parse_host_port(where);
    if (parsed.host == "localhost") {
        return true;
    }
    return all_loopback(vexo::resolve(parsed));
}

int run_serve(encwire::server_options_t options, serve_flags_t const& flags,
              std::vector<std::string> const& insecure) {
    log_style_t style;
    style.format = flags.log_format == "json" ? log_format_t::json : log_format_t::text;
    style.journal = stderr_is_journal();
    log_t log(2, std::size_t{1} << 20, style);
    options.log_level = level_named(flags.log_level);
    options.log_with_fields = [&log](encwire::log_level_t level, std::string_view line,
                                     encwire::log_fields_t const& fields) {
        log.line(level, line, fields);
    };
    options.on_reload = [&log] {
        log.line(encwire::log_level_t::info, "SIGHUP: the log is standard error, kept as it is");
    };
    for (auto const& where : insecure) {
        log.line(encwire::log_level_t::warning,
                 where + " is reachable beyond this machine, and its traffic is not encrypted");
    }
    // Under systemd: its sockets when it holds them (socket activation),
    // and it is told when the service is ready and when it begins to stop.
    options.adopted_listeners = systemd_listeners();
    // Sockets systemd opened beyond loopback are held to --insecure-listen
    // as --listen addresses are.
    for (int const fd : options.adopted_listeners) {
        if (listens_on_loopback(fd) || !options.tls.certificate_chain.empty()) {
            continue;  // not reachable from elsewhere, or encrypted
        }
        if (!flags.insecure_listen) {
            for (int const owned : options.adopted_listeners) {
                ::close(owned);
            }
            std::cerr << "encwire serve: a socket systemd passed is reachable beyond this "
                         "machine and its traffic is not encrypted; add --insecure-listen to "
                         "serve it anyway\n";
            return exit_usage;
        }
        log.line(encwire::log_level_t::warning,
                 "a socket systemd passed is reachable beyond this machine, and its traffic is "
                 "not encrypted");
    }
    options.on_serving = [] { systemd_notify("READY=1"); };
    options.on_draining = [] { systemd_notify("STOPPING=1"); };
    // The answer is a pure function of the request, made at once: it runs on
    // the I/O threads, with no hop to a pool.
    options.handler_threads = 0;
    // Options the flags cannot check (TLS files that do not load, an
    // --accept-proxy-from that is no network) raise std::invalid_argument
    // here, with the option named: exit 3, as for the files.
    encwire::server_t server(options, [](encwire::session_params_t const& params,
                                         encwire::responder_t const& responder) {
        responder.answer(encwire_common::headers_for(params));
    });
    std::ostringstream listening;
    for (auto const& endpoint : server.endpoints()) {
        listening << "listening on " << endpoint << '\n';
    }
    // Scripts wait for these lines: they go out at once, or the service
    // says it cannot tell anyone where it listens, and exits. Signals are
    // handled from the server's making on, before them.
    for (auto const& endpoint : server.metrics_endpoints()) {
        listening << "metrics on http://" << endpoint << "/metrics\n";
    }
    write_output(listening.str());
    server.run();
    log.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    return exit_ok;
}

struct send_options_t {
    std::string to;
    std::string file;
    std::size_t count = 0;
    std::size_t pipeline = 0;     // calls in flight per connection: the asynchronous client
    std::size_t connections = 0;  // its connections
    double timeout_seconds = 30;
    unsigned int retries = 0;
    bool raw = false;
    bool hex = false;
    encwire::tls_client_options_t tls;  // on when tls.ca_file is set
};

// --retries N: N more attempts, the whole within `timeout`, each a fresh
// draw so that clients cut off together by a restart come back apart.
encwire::retry_policy_t retry_policy(send_options_t const& options,
                                     std::chrono::milliseconds timeout) {
    encwire::retry_policy_t policy;
    // The first try counts as an attempt: --retries 0 gives 1 and --retries 3 gives 4. --retries
    // excludes --raw, so raw requests over TLS, which also use this policy, are tried once.
    policy.attempts = options.retries + 1;
    policy.initial_backoff = std::chrono::milliseconds(100);
    policy.max_backoff = std::chrono::milliseconds(2000);
    // The deadline covers all attempts and the waits between them, not each attempt. Callers
    // therefore pass the time that is left, and run_send() builds the policy again for each
    // exchange.
    policy.deadline = timeout;
    return policy;
}

// The client of a send, over TLS when --tls-ca is given (which needs --to).
encwire::client_t connect_client(send_options_t const& options, std::chrono::milliseconds timeout) {
    encwire::retry_policy_t const policy = retry_policy(options, timeout);
    if (!options.tls.ca_file.empty()) {
        vexo::host_port_t const where = vexo::parse_host_port(options.to);
        auto connector = encwire::tls_connector(options.tls, where.host);
        return {vexo::resolve(where), std::move(connector), timeout, policy};
    }
    if (!options.to.empty()) {
        return {options.to, timeout, policy};
    }
    vexo::socket_layer_t sockets;
    return {encwire::default_endpoints(sockets), timeout, policy};
}

// A message for wrapping: without the "encwire: " that it may start with.
std::string inner(std::string const& text) {
    // Keeps the program's name from appearing twice when a library message is wrapped: "encwire:
    // bad length" becomes "bad length", and the result reads "encwire: the service's reply: bad
    // length". Text shorter than the prefix compares unequal and is returned whole, and one prefix
    // at most is removed.
    std::string const prefix = "encwire: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// A reply to raw bytes, as the service sent it.
struct raw_reply_t {
    encwire::reply_t body;
    bool headerless = false;  // a service of protocol version 1
};

// Whatever status it has; encwire::protocol_error_t for a payload that is no
// reply of either protocol version.
raw_reply_t read_raw_reply(bytes_t const& payload) {
    vexo::byte_view_t const message{payload.data(), payload.size()};
    bool const headerless = !encwire::has_message_header(message);
    try {
        return {headerless ? encwire::parse_reply_body(message)
                           : encwire::parse_reply_any_status(message),
                headerless};
    } catch (vexo::parse_error_t const& error) {
        throw encwire::protocol_error_t("encwire: the service's reply: " + inner(error.what()));
    }
}

// What the service said when it did not serve the request, as one line:
// "the service rejected it: bad encwire::profile_t value 7".
std::string refusal_line(encwire::reply_status_t status, std::string_view text, bool headerless) {
    std::string line = "encwire: ";
    switch (status) {
        case encwire::reply_status_t::rejected:
            line += "the service rejected it";
            break;
        case encwire::reply_status_t::version_not_supported:
            line += "the service does not read this version (version not supported)";
            break;
        case encwire::reply_status_t::busy:
            line += "the service was full and did not serve it (busy)";
            break;
        default:
            line += "the service could not read it as a request message (malformed)";
            break;
    }
    if (headerless) {
        line += ", in protocol version 1's format (no message header)";
    }
    return line + ": " + printable(std::string(text)) + "\n";
}

// --count N over the asynchronous client: --pipeline calls in flight on
// each of --connections connections, each answered by its id; the summary
// as the blocking one's.
int run_send_pipelined(send_options_t const& options, encwire::session_params_t const& params,
                       std::chrono::milliseconds timeout) {
    encwire::async_client_options_t client_options;
    client_options.connections = std::max<std::size_t>(options.connections, 1);
    client_options.max_in_flight_per_connection = std::max<std::size_t>(options.pipeline, 1);
    client_options.timeout = timeout;
    client_options.retry = retry_policy(options, timeout);
    client_options.retry.deadline = std::chrono::milliseconds(0);
    std::vector<vexo::endpoint_t> candidates;
    if (!options.tls.ca_file.empty()) {
        vexo::host_port_t const where = vexo::parse_host_port(options.to);
        client_options.connector = encwire::tls_connector(options.tls, where.host);
        candidates = vexo::resolve(where);
    } else if (!options.to.empty()) {
        candidates = vexo::resolve(vexo::parse_host_port(options.to));
    } else {
        vexo::socket_layer_t sockets;
        candidates = encwire::default_endpoints(sockets);
    }
    std::size_t const depth =
        client_options.connections * client_options.max_in_flight_per_connection;
    client_options.max_outstanding = depth;

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<double> micros;
    micros.reserve(std::min<std::size_t>(options.count, 1U << 20));
    std::size_t done = 0;
    std::size_t replies = 0;
    std::size_t rejections = 0;
    std::exception_ptr failure;
    encwire::async_client_t client(std::move(candidates), client_options);
    std::size_t issued = 0;  // under mutex, as the counts above
    encwire::call_options_t call;
    call.repeat = encwire::repeat_t::safe;  // the service's reply is a pure function of it
    // Each completion sends the next call, so that `depth` stay in flight.
    std::function<void()> send_next = [&] {
        {
            std::lock_guard<std::mutex> const lock(mutex);
            if (failure || issued == options.count) {
                return;
            }
            ++issued;
        }
        auto const sent = std::chrono::steady_clock::now();
        client.request(
            params,
            [&, sent](encwire::call_outcome_t const& outcome) {
                double const took = std::chrono::duration<double, std::micro>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count();
                bool go_on = false;
                {
                    std::lock_guard<std::mutex> const lock(mutex);
                    ++done;
                    if (outcome.error()) {
                        if (!failure) {
                            failure = outcome.error();
                        }
                    } else {
                        micros.push_back(took);
                        ++(outcome.get().ok() ? replies : rejections);
                        go_on = true;
                    }
                }
                finished.notify_all();
                if (go_on) {
                    send_next();
                }
            },
            call);
    };
    auto const first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::min(depth, options.count); ++i) {
        send_next();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return done == options.count || (failure && done == issued); });
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    client.close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::ostringstream summary;
    summary << "replies " << replies << ", rejections " << rejections << ", median "
            << encwire_common::percentile(micros, 50) << " us, p99 "
            << encwire_common::percentile(micros, 99) << " us, "
            << static_cast<long>(static_cast<double>(options.count) / seconds) << " requests/s\n";
    write_output(summary.str());
    return rejections == 0 ? exit_ok : exit_bad_input;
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
            params = read_json(options.file, encwire::session_params_json_limits)
                         .get<encwire::session_params_t>();
        } catch (vexo::parse_error_t const& error) {
            throw input_error_t(std::string("not sent, the input is no session: ") + error.what());
        }
    }
    if (options.pipeline > 0 || options.connections > 0) {
        try {
            return run_send_pipelined(options, params, timeout);
        } catch (encwire::reply_error_t const& error) {
            std::cerr << refusal_line(error.status(), inner(error.what()), false);
            return error.status() == encwire::reply_status_t::busy ? exit_busy : exit_failure;
        }
    }
    // One deadline for a single exchange: connecting, the request, the reply.
    auto const start = std::chrono::steady_clock::now();
    encwire::client_t client = connect_client(options, timeout);
    // The service's answer, whatever its status; with --raw, as the service
    // sent it, also one that this build's client would not read as a reply
    // (protocol version 1's), to be shown for what it is.
    auto const exchange = [&](std::chrono::milliseconds limit) {
        client.set_timeout(limit);
        client.set_retry_policy(retry_policy(options, limit));
        if (options.raw) {
            return read_raw_reply(
                client.exchange_raw({raw.data(), raw.size()}, encwire::repeat_t::unsafe));
        }
        // The service's reply is a pure function of the request: a request
        // that may have reached a service that went away is sent again.
        return raw_reply_t{client.request(params, encwire::repeat_t::safe)};
    };

    try {
        if (options.count == 0) {
            auto const left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start);
            raw_reply_t const reply = exchange(std::max(left, std::chrono::milliseconds(1)));
            if (!reply.body.ok()) {
                // The input, the user's session or bytes, is what the
                // service refused.
                std::cerr << refusal_line(reply.body.status(), reply.body.text(), reply.headerless);
                return reply.body.status() == encwire::reply_status_t::busy ? exit_busy
                                                                            : exit_bad_input;
            }
            write_output(nlohmann::ordered_json(reply.body.headers()).dump(2) + "\n");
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
            ++(reply.body.ok() ? replies : rejections);
        }
        double const seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        std::ostringstream summary;
        summary << "replies " << replies << ", rejections " << rejections << ", median "
                << encwire_common::percentile(micros, 50) << " us, p99 "
                << encwire_common::percentile(micros, 99) << " us, "
                << static_cast<long>(static_cast<double>(options.count) / seconds)
                << " requests/s\n";
        write_output(summary.str());
        return rejections == 0 ? exit_ok : exit_bad_input;
    } catch (encwire::reply_error_t const& error) {
        // The client's own request, which this build sends correctly, is
        // one the service cannot read (an older or newer service, or one
        // that breaks the protocol): the peer failed, not the input.
        std::cerr << refusal_line(error.status(), inner(error.what()), false);
        return error.status() == encwire::reply_status_t::busy ? exit_busy : exit_failure;
    }
}

struct health_options_t {
    std::string to;
    double timeout_seconds = 5;
};

// One health request, its answer printed: "serving" (exit 0) or "draining"
// (exit 4); a service that does not answer it is a failed peer (exit 3).
// It goes through the clients' one exchange, as a raw payload: the answer
// is a health reply, not a session's.
int run_health(health_options_t const& options) {
    auto const timeout = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(options.timeout_seconds * 1000));
    vexo::socket_layer_t sockets;
    std::vector<vexo::endpoint_t> const candidates =
        options.to.empty() ? encwire::default_endpoints(sockets)
                           : vexo::resolve(vexo::parse_host_port(options.to));
    encwire::client_t client(candidates, timeout);
    bytes_t request;
    encwire::append_health_request(request);
    vexo::byte_view_t const payload{request.data() + vexo::frame_header_size,
                                    request.size() - vexo::frame_header_size};
    encwire::health_status_t status{};
    try {
        bytes_t const reply = client.exchange_raw(payload, encwire::repeat_t::safe);
        status = encwire::parse_health_reply({reply.data(), reply.size()});
    } catch (encwire::reply_error_t const& error) {
        throw encwire::protocol_error_t(error.what());
    } catch (vexo::parse_error_t const& error) {
        throw encwire::protocol_error_t("encwire: the service's health reply: " +
                                        inner(error.what()));
    }
    bool const serving = status == encwire::health_status_t::serving;
    write_output(serving ? "serving\n" : "draining\n");
    return serving ? exit_ok : exit_draining;
}

// serve's options for its endpoints, connections and drain, in the order
// of its --help.
void add_serve_connection_options(CLI::App* serve, encwire::server_options_t& options,
                                  serve_flags_t& flags) {
    serve->add_option("--port", options.port, "the port; 0 picks a free one")
        ->check(decimal_in(0, 65535))
        ->capture_default_str();
    serve
        ->add_option("--max-connections", options.max_connections,
                     "connections served at once; newer ones are refused")
        ->check(decimal_in(1, 1 << 20))
        ->capture_default_str();
    serve
        ->add_option("--max-connections-per-peer", options.max_connections_per_peer,
                     "connections served at once from one address; 0 for no cap (behind a load "
                     "balancer every connection comes from one address)")
        ->check(decimal_in(0, 1 << 20))
        ->capture_default_str();
    serve
        ->add_option("--idle-timeout", flags.idle_seconds,
                     "seconds a client may neither send nor take anything, and the most a "
                     "frame may take to arrive from its first byte")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    serve
        ->add_option("--threads", options.io_threads,
                     "worker threads, each with its own event loop")
        ->check(decimal_in(1, 256))
        ->capture_default_str();
    serve
        ->add_option("--listen", options.listen,
                     "also listen on HOST:PORT ([ADDRESS]:PORT for IPv6), beside the default "
                     "endpoints; repeatable. Beyond loopback it needs --insecure-listen")
        ->check(host_port());
    serve->add_flag("--insecure-listen", flags.insecure_listen,
                    "allow --listen and --metrics addresses beyond loopback: their traffic is "
                    "not encrypted (a warning is logged for each)");
    serve->add_option("--accept-proxy-from", options.accept_proxy_from,
                      "a load balancer's network (CIDR: 10.0.0.0/8, ::1/128; an address alone is "
                      "one) whose connections begin with a PROXY protocol v2 header "
                      "(HAProxy's send-proxy-v2): the client it names is the peer of the logs "
                      "and --max-connections-per-peer; from elsewhere a PROXY header is refused; "
                      "repeatable");
    serve->add_flag("--reuse-port", options.reuse_port,
                    "SO_REUSEPORT on every listener, so that a new process binds before the old "
                    "one has drained; a --metrics address the old one holds is bound once it "
                    "frees it, as its drain begins");
    serve
        ->add_option("--drain-grace", flags.drain_grace_seconds,
                     "on SIGTERM or SIGINT, seconds of answering health requests \"draining\" "
                     "while serving as before, then the drain; a second signal drains at once")
        ->check(seconds_in(0, 3600.0))
        ->capture_default_str();
    serve
        ->add_option("--metrics", options.metrics_listen,
                     "serve Prometheus metrics at http://HOST:PORT/metrics; beyond loopback it "
                     "needs --insecure-listen")
        ->check(host_port());
}

void add_serve_log_options(CLI::App* serve, serve_flags_t& flags) {
    serve
        ->add_option("--log-format", flags.log_format,
                     "text, or json: one object a line, with the line's event, peer, reason, "
                     "profile, outcome, latency and tls_subject as keys where it has them")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
    serve
        ->add_option("--log-level", flags.log_level,
                     "the least severe lines logged; debug adds one per request")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}))
        ->capture_default_str();
}

void add_serve_tls_options(CLI::App* serve, encwire::tls_options_t& tls) {
    serve
        ->add_option("--tls-cert", tls.certificate_chain,
                     "PEM file of the service's certificate and its chain: TLS on every "
                     "connection (SIGHUP reads the TLS files again)")
        ->check(CLI::ExistingFile);
    serve->add_option("--tls-key", tls.private_key, "PEM file of its private key")
        ->check(CLI::ExistingFile);
    serve
        ->add_option("--tls-client-ca", tls.client_ca,
                     "PEM file of the CAs whose client certificates are taken: every client "
                     "must present one")
        ->check(CLI::ExistingFile);
    serve->add_option("--tls-allow", tls.allowed_clients,
                      "with --tls-client-ca: take only a client certificate whose common name "
                      "or a DNS, URI, e-mail or IP alternative name is NAME; a NAME with '=' is "
                      "matched against the whole subject as `openssl x509 -noout -subject "
                      "-nameopt RFC2253` prints it (last attribute first: O=team,CN=encoder-1), "
                      "never against one attribute (CN=encoder-1 matches no subject with more); "
                      "a refused client's subject is logged; repeatable");
}

// The TLS files serve was given, refused when one needs another.
void check_serve_tls(encwire::tls_options_t const& tls) {
    if (tls.certificate_chain.empty() != tls.private_key.empty()) {
        throw CLI::ValidationError("--tls-cert and --tls-key", "go together");
    }
    if (!tls.client_ca.empty() && tls.certificate_chain.empty()) {
        throw CLI::ValidationError("--tls-client-ca", "needs --tls-cert and --tls-key");
    }
    if (!tls.allowed_clients.empty() && tls.client_ca.empty()) {
        throw CLI::ValidationError("--tls-allow", "needs --tls-client-ca");
    }
}

// The --listen and --metrics addresses beyond loopback whose traffic is
// not encrypted, each refused without --insecure-listen.
std::vector<std::string> insecure_addresses(encwire::server_options_t const& options,
                                            serve_flags_t const& flags) {
    std::vector<std::string> insecure;
    std::vector<std::pair<char const*, std::string>> addresses;
    for (auto const& where : options.listen) {
        addresses.emplace_back("--listen", where);
    }
    if (!options.metrics_listen.empty()) {
        addresses.emplace_back("--metrics", options.metrics_listen);
    }
    for (auto const& [flag, where] : addresses) {
        bool loopback = false;
        try {
            loopback = is_loopback(where);
        } catch (std::exception const& error) {
            throw CLI::ValidationError(flag, where + ": " + error.what());
        }
        // Over TLS a --listen address is encrypted; metrics never are.
        bool const encrypted =
            std::string(flag) == "--listen" && !options.tls.certificate_chain.empty();
        if (loopback || encrypted) {
            continue;
        }
        if (!flags.insecure_listen) {
            throw CLI::ValidationError(
                flag, where +
                          " is reachable beyond this machine and its traffic is not "
                          "encrypted; add --insecure-listen to serve it anyway");
        }
        insecure.push_back(where);
    }
    return insecure;
}

void add_serve_command(CLI::App& app, action_t& action) {
    auto serve_options = std::make_shared<encwire::server_options_t>();
    serve_options->io_threads = std::max(1U, std::thread::hardware_concurrency());
    auto flags = std::make_shared<serve_flags_t>();
    CLI::App* serve =
        app.add_subcommand("serve", "serve the service protocol on the default endpoints");
    serve->footer(
        "Example:\n  encwire serve --port 0 --threads 4\n"
        "  (prints \"listening on 127.0.0.1:PORT\" for each endpoint; SIGINT or SIGTERM stops it,\n"
        "  SIGHUP reloads the TLS files, or is logged and ignored without TLS)\n"
        "  encwire serve --tls-cert server.pem --tls-key server.key --tls-client-ca clients.pem\n"
        "    --tls-allow encoder-1   (TLS with client certificates: only those whose common\n"
        "    name or an alternative name is encoder-1; --tls-allow O=team,CN=encoder-1 takes\n"
        "    the whole subject instead, as `openssl x509 -noout -subject -nameopt RFC2253`\n"
        "    prints it for a certificate made with -subj /CN=encoder-1/O=team)");
    add_serve_connection_options(serve, *serve_options, *flags);
    add_serve_log_options(serve, *flags);
    add_serve_tls_options(serve, serve_options->tls);
    serve->callback([serve_options, flags, &action] {
        check_serve_tls(serve_options->tls);
        serve_options->idle_timeout = std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(flags->idle_seconds * 1000));
        serve_options->drain_grace = std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(flags->drain_grace_seconds * 1000));
        std::vector<std::string> insecure = insecure_addresses(*serve_options, *flags);
        action = [serve_options, flags, insecure] {
            return run_serve(*serve_options, *flags, insecure);
        };
    });
}

void add_health_command(CLI::App& app, action_t& action) {
    auto health_options = std::make_shared<health_options_t>();
    CLI::App* health =
        app.add_subcommand("health", "ask the service's health: prints serving or draining");
    health->footer(
        "Example:\n  encwire health localhost:11265 --timeout 2\n"
        "Exit 0 when serving, 4 when draining (it answers, and is stopping), 3 when it does not "
        "answer.");
    health
        ->add_option("to", health_options->to,
                     "HOST:PORT of the service (default: the first default endpoint that "
                     "answers)")
        ->check(host_port());
    health
        ->add_option("--timeout", health_options->timeout_seconds,
                     "seconds for connecting and the reply")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    health->callback([health_options, &action] {
        action = [health_options] { return run_health(*health_options); };
    });
}

void add_send_command(CLI::App& app, action_t& action) {
    auto send_options = std::make_shared<send_options_t>();
    CLI::App* send = app.add_subcommand(
        "send", "send session parameters (JSON) to the service, print its sample headers");
    send->footer(
        "Examples:\n  echo '{\"profile\": \"MAIN10\"}' | encwire send --to localhost:11265\n"
        "  encwire send --raw --hex --to [::1]:11265 payload.hex   (the payload as it is)\n"
        "Exit 1 when the service rejects the session, or answers --raw bytes with anything but "
        "headers;\nexit 3 when it does not read the version this build sends (version not "
        "supported) or calls\nits request malformed; exit 5 when the service stayed full (busy) "
        "through the retries.");
    send->add_option("--to", send_options->to,
                     "HOST:PORT of the service, [ADDRESS]:PORT for IPv6 (default: the first "
                     "default endpoint that answers)")
        ->check(host_port());
    send->add_option("file", send_options->file, "input file; standard input when absent or -");
    send->add_option("--count", send_options->count,
                     "send it N times on one connection and print a summary")
        ->check(decimal_in(1, 100000000));
    send->add_option("--timeout", send_options->timeout_seconds,
                     "seconds for the whole exchange: connecting, the request and the reply, "
                     "retries included")
        ->check(seconds_in(0.001, 86400.0))
        ->capture_default_str();
    CLI::Option* retries =
        send->add_option("--retries", send_options->retries,
                         "try N more times when the service cannot be reached, or goes away "
                         "before its reply (a restart), waiting at random up to 0.1 s between, "
                         "twice as long each time, 2 s at most; all within --timeout")
            ->check(decimal_in(0, 1000))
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
    CLI::Option* pipeline =
        send->add_option("--pipeline", send_options->pipeline,
                         "with --count: keep N calls in flight on each connection, each "
                         "answered by its id as soon as the service has it (the asynchronous "
                         "client; a service of the release before calls is sent plain requests, "
                         "pipelined)")
            ->check(decimal_in(1, 4096));
    CLI::Option* connections =
        send->add_option("--connections", send_options->connections,
                         "with --count: over M connections (the asynchronous client)")
            ->check(decimal_in(1, 1024));
    pipeline->needs("--count")->excludes("--raw");
    connections->needs("--count")->excludes("--raw");
    retries->excludes("--raw");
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

}  // namespace

void add_service_commands(CLI::App& app, action_t& action) {
    add_serve_command(app, action);
    add_health_command(app, action);
    add_send_command(app, action);
}

}  // namespace encwire_tool
