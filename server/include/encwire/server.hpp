#pragma once

// A service of the protocol (<encwire/protocol.hpp>) with your handler:
//
//   encwire::server_options_t options;
//   options.port = 0;
//   encwire::server_t server(options, [](encwire::session_params_t const& params,
//                                        encwire::responder_t const& responder) {
//       responder.answer(encode_headers_for(params));  // now, or later from any thread
//   });
//   server.run();  // until SIGINT or SIGTERM, or stop()
//
// The server owns the connections, their deadlines, the bounds against
// hostile peers and the drain; the handler owns the answer. Requests that do
// not decode are rejected with the codec's message and never reach it.
// Linking encwire::server brings no asio header.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/server_export.hpp>
#include <vexo/endpoint.hpp>

namespace encwire {

// In order of severity.
enum class log_level_t { debug, info, warning, error };

// Takes the server's log lines, from its threads: it must not block (queue
// the line and write it elsewhere). A line a peer can cause at will is
// rate-limited before it gets here, and a line below
// server_options_t::log_level is never made.
using log_sink_t = std::function<void(log_level_t level, std::string_view line)>;

// What a log line is about, as data beside its text, for a structured log
// (one key each). A part the line does not have is empty. The views are
// valid during the sink's call only.
struct log_fields_t {
    // What happened: "opened", "refused", "closed", "answered" (debug),
    // "rejected", "busy" (answered so with every place in flight taken),
    // "handler_failed", "gone" (a connection gone before it was served),
    // "draining", "stopping", "stopped".
    std::string_view event;
    // The connection's "ADDRESS:PORT".
    std::string_view peer;
    // Why it was refused, closed or rejected, as the line says it.
    std::string_view reason;
    // An answered request's profile, outcome ("answered", "rejected",
    // "timed_out", "failed", ...) and time from read to reply queued.
    std::optional<profile_t> profile;
    std::string_view outcome;
    std::optional<std::chrono::microseconds> latency;
    // The subject (RFC 2253) of a client certificate that was refused,
    // escaped (bytes outside printable ASCII as \xNN) and cut at 256 bytes.
    std::string_view tls_subject;
};

// A log_sink_t that also takes each line's fields.
using log_fields_sink_t =
    std::function<void(log_level_t level, std::string_view line, log_fields_t const& fields)>;

// TLS for every connection (off while certificate_chain is empty). TLS 1.2
// at least, 1.3 preferred; TLS 1.2 suites are ECDHE with AES-GCM or
// ChaCha20-Poly1305 only; no renegotiation, no compression, no session
// tickets (a reconnect pays a full handshake; no ticket key to rotate).
struct tls_options_t {
    // PEM files: the server's certificate and the chain to its root's
    // child, and its private key.
    std::string certificate_chain;
    std::string private_key;
    // PEM file of the CAs that sign client certificates. When set, every
    // client must present a certificate that one of them signed.
    std::string client_ca;
    // When not empty, a client certificate is taken only if its subject
    // (RFC 2253, "CN=a,O=b"), its common name, or one of its DNS, URI,
    // e-mail or IP alternative names equals one of these exactly. A name
    // with an '=' in it matches as the subject only, never as one of the
    // others (a common name "CN=a,O=b" is not the subject "CN=a,O=b").
    std::vector<std::string> allowed_clients;
    // A handshake not finished within this is closed.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(5);
};

struct server_options_t {
    // 0 picks one free port, the same for every endpoint.
    unsigned int port = default_port;
    // Threads running the connections' I/O, each with its own event loop.
    std::size_t io_threads = 1;
    // Threads running the handler. 0 runs it on the I/O threads, for a
    // handler that never blocks (it answers at once, or hands the work on).
    std::size_t handler_threads = 4;
    // Connections served at once; newer ones are closed at once.
    std::size_t max_connections = 1024;
    // Connections from one address; 0 for no cap (behind a load balancer,
    // every connection comes from one address).
    std::size_t max_connections_per_peer = 0;
    // A peer that neither sends nor takes anything for this long is closed,
    // and a frame must arrive whole within it from its first byte.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // Past this a request is answered "the service did not answer in time",
    // and the handler's late answer is dropped.
    std::chrono::milliseconds handler_timeout = std::chrono::seconds(30);
    // Requests read and not yet sent back, per connection and in all; a
    // connection is not read while either is full.
    std::size_t max_in_flight_per_connection = 32;
    std::size_t max_in_flight = 4096;
    // The kernel's send buffer of each connection (SO_SNDBUF), so that a
    // peer that never reads pins at most about twice this in the kernel.
    std::size_t send_buffer = std::size_t{64} * 1024;
    // SIGINT and SIGTERM drain and stop the server; SIGHUP reloads the TLS
    // files when TLS is on (else it is logged and ignored), and on_reload
    // runs; from construction on, so that a signal right after the endpoints
    // are announced is never lost.
    bool handle_signals = true;
    log_sink_t log;
    // The same lines with their fields; when set, it takes them instead of
    // log.
    log_fields_sink_t log_with_fields;
    // The least severe lines made; debug adds a line per request answered
    // (peer, profile, outcome, latency), under the per-peer log budget.
    log_level_t log_level = log_level_t::info;

    // More endpoints, "HOST:PORT" ("[::1]:11265" for IPv6), bound beside the
    // default ones, each resolved; one that cannot be bound fails the
    // construction (the defaults are taken where they can be).
    std::vector<std::string> listen;
    // SO_REUSEPORT on every listener: a new process binds the same port
    // before the old one has drained.
    bool reuse_port = false;
    // Listening sockets made by someone else (systemd's socket activation
    // passes them from descriptor 3): the server owns them from its
    // construction on (closing them, even when it throws), serves them and
    // binds nothing else (port and listen are then unused).
    std::vector<int> adopted_listeners;
    // Load balancers trusted to say whom they carry, as networks ("10.0.0.0/8",
    // "::1/128"; an address alone is one): a connection from one of them must
    // begin with a PROXY protocol version 2 header (HAProxy's send-proxy-v2),
    // read before TLS and within the idle timeout, and the client it names
    // is the peer of the logs and the per-peer cap (its LOCAL command, the
    // balancer's own health checks, keeps the balancer's address). From any
    // other source a PROXY header is refused. std::invalid_argument at
    // construction for a text that is no network.
    std::vector<std::string> accept_proxy_from;

    // On a stop (a signal or stop()), health requests are answered
    // "draining" for this long while everything else is served as before,
    // so that a load balancer sends new connections elsewhere; then the
    // drain. A second stop during it drains at once. 0: drain at once.
    std::chrono::milliseconds drain_grace{0};

    // Metrics in Prometheus's text format at http://HOST:PORT/metrics, served
    // on the server's own loop with small bounds (a few connections, 8 KiB
    // requests, 5 s each); "" for none.
    std::string metrics_listen;

    // Called once the loops run, before the first connection is served
    // (systemd's READY=1; the listeners take connections from construction
    // on, and those wait for it), once when the drain grace or the drain
    // begins (STOPPING=1),
    // and on each SIGHUP. On the server's control thread: they must not
    // block. What they throw is logged.
    std::function<void()> on_serving;
    std::function<void()> on_draining;
    std::function<void()> on_reload;

    // TLS for every connection; off by default.
    tls_options_t tls;
};

namespace detail {
struct request_slot_t;
}

// Answers one request, once: from the handler or later from any thread. A
// second answer, or one after the deadline or after the peer has gone, is
// dropped. Copyable; every copy answers the same request.
class responder_t {
  public:
    // The server makes them; one made of nothing answers nothing.
    explicit responder_t(std::shared_ptr<detail::request_slot_t> slot) noexcept
        : slot_(std::move(slot)) {}

    // The reply: these headers. std::bad_alloc, or std::length_error for
    // headers whose reply would exceed reply_limit (nothing is then sent:
    // answer again, or reject).
    ENCWIRE_SERVER_EXPORT void answer(sample_headers_t const& headers) const;
    // The reply: a rejection with this text.
    ENCWIRE_SERVER_EXPORT void reject(std::string const& text) const;
    // When the service answers "the service did not answer in time" if
    // the handler has not: handler_timeout after the request was read, or
    // sooner for a call whose caller said so (the deadline travels with
    // it). An encoder may give up at it. The clock's epoch for a responder
    // made of nothing.
    ENCWIRE_SERVER_EXPORT std::chrono::steady_clock::time_point deadline() const noexcept;
    // The peer has gone, or has ended its side of the connection: an
    // encoder may stop early. (A peer that only half-closed still gets the
    // answer, if one comes.)
    ENCWIRE_SERVER_EXPORT bool peer_gone() const noexcept;

  private:
    std::shared_ptr<detail::request_slot_t> slot_;
};

using handler_t = std::function<void(session_params_t const& params, responder_t responder)>;

class server_t {
  public:
    // Binds every default endpoint at the port (the local interfaces for a
    // port other than the default one) that can be bound, each failure
    // logged; vexo::network_error_t when none can be. std::invalid_argument
    // for a timeout of zero or below, a count of zero, or TLS files that do
    // not load (naming the file and the reason); a timeout past a
    // century is taken as a century.
    ENCWIRE_SERVER_EXPORT server_t(server_options_t options, handler_t handler);
    server_t(server_t const&) = delete;
    server_t& operator=(server_t const&) = delete;
    ENCWIRE_SERVER_EXPORT ~server_t();

    // Where it listens, port 0 resolved.
    ENCWIRE_SERVER_EXPORT std::vector<vexo::endpoint_t> const& endpoints() const noexcept;
    // Where the metrics are served, port 0 resolved; none when off.
    ENCWIRE_SERVER_EXPORT std::vector<vexo::endpoint_t> metrics_endpoints() const;

    // Every metric now, in Prometheus's text format (version 0.0.4), as
    // GET /metrics answers. From any thread.
    ENCWIRE_SERVER_EXPORT std::string metrics_text() const;

    // Serves until stop() or a signal. Then, after the drain grace, it stops
    // accepting and drains
    // every connection: the requests read are answered, the replies sent,
    // the sending side shut, unread input discarded; within 0.9 s. A second
    // stop meanwhile closes everything at once. Returns once every
    // connection is closed and every handler has returned. Once.
    ENCWIRE_SERVER_EXPORT void run();

    // From any thread, a handler's included.
    ENCWIRE_SERVER_EXPORT void stop() noexcept;

    // Reads the TLS files again, from any thread: handshakes from now on use
    // them, connections open keep theirs. std::invalid_argument naming the
    // file and the reason when they do not load (the old ones stay);
    // std::logic_error when TLS is off.
    ENCWIRE_SERVER_EXPORT void reload_tls();

  private:
    struct engine_t;
    std::unique_ptr<engine_t> engine_;
};

}  // namespace encwire
