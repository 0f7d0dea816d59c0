#pragma once

// A blocking client of the service protocol (<encwire/protocol.hpp>):
//
//   encwire::client_t client("localhost:11265", std::chrono::seconds(5));
//   encwire::reply_t reply = client.request(params);
//   if (reply.ok()) { use(reply.headers()); } else { report(reply.text()); }
//
// Through a service's restarts (refused, reset, closed), with retries:
//
//   encwire::retry_policy_t policy;
//   policy.attempts = 4;
//   policy.deadline = std::chrono::seconds(10);
//   encwire::client_t client("localhost:11265", std::chrono::seconds(5), policy);
//   client.request(params, encwire::repeat_t::safe);
//
// Over another stream than plain TCP (<encwire/transport.hpp>), such as
// encwire_tls's tls_connector:
//
//   encwire::client_t client(vexo::resolve(where), encwire::tls_connector(tls, where.host),
//                            std::chrono::seconds(5), policy);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <encwire/client_export.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <encwire/transport.hpp>
#include <vexo/bytes.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

namespace encwire {

// A service that broke the protocol: closed the connection inside its reply,
// or sent a reply that is none.
class ENCWIRE_CLIENT_EXPORT protocol_error_t : public std::runtime_error {
  public:
    explicit protocol_error_t(std::string const& what);
    protocol_error_t(protocol_error_t const&) = default;
    protocol_error_t& operator=(protocol_error_t const&) = default;
    ~protocol_error_t() override;
};

// The service closed the connection after a request and before any byte of
// its reply: it went away (a restart, a drain), and whether it acted on the
// request is unknown. code() is vexo::network_errc::peer_closed; what() is
// the text given, "encwire: the service closed the connection without a
// reply". A close inside a reply is a protocol_error_t.
class ENCWIRE_CLIENT_EXPORT closed_without_reply_error_t : public vexo::network_error_t {
  public:
    explicit closed_without_reply_error_t(std::string const& what);
    closed_without_reply_error_t(closed_without_reply_error_t const&) = default;
    closed_without_reply_error_t& operator=(closed_without_reply_error_t const&) = default;
    ~closed_without_reply_error_t() override;
    char const* what() const noexcept override;

  private:
    std::runtime_error text_;  // copied without allocating, as an exception must be
};

// Whether a request may be sent again after it left and no reply came (a
// timeout, a reset, a close): only when the service's answer to it is a pure
// function of the request and acting on it twice does no harm, as for
// `encwire serve`. A handler of one's own may not be.
enum class repeat_t {
    unsafe,
    safe,
};

// How the wait between attempts is drawn (the bound grows from
// initial_backoff by multiplier up to max_backoff):
enum class jitter_t {
    none,  // the bound itself: a fixed schedule
    full,  // uniform in [0, bound]: clients that failed together spread out
    // uniform in [initial_backoff, (multiplier + 1) x the last wait],
    // capped: each wait drawn from the last, 1.5 times it on average at
    // the default multiplier (AWS's "decorrelated jitter")
    decorrelated,
};

// When client_t tries again. A failure before the request left (refused,
// reset or unreachable, while connecting or on a connection the service has
// closed) is always tried again; one after it left only for repeat_t::safe;
// an answer (accepted, rejected, version not supported, malformed) or a
// reply that breaks the protocol never is.
struct retry_policy_t {
    unsigned int attempts = 1;  // tries in all; 1 tries once, as before retries existed
    std::chrono::milliseconds initial_backoff{50};
    std::chrono::milliseconds max_backoff{2000};
    double multiplier = 2;
    jitter_t jitter = jitter_t::full;
    // The whole request, every attempt and wait included; each attempt is
    // still bounded by the client's timeout. Zero: no bound beyond the
    // attempts.
    std::chrono::milliseconds deadline{0};
    // The jitter's seed; zero takes one from the clock and the client's
    // address, so that clients made together draw apart.
    std::uint64_t seed = 0;
};

// The waits between the attempts of one request, drawn as `policy` says
// from a generator seeded with `seed`: the same seed, the same waits.
class ENCWIRE_CLIENT_EXPORT backoff_t {
  public:
    backoff_t(retry_policy_t const& policy, std::uint64_t seed);
    // The wait before the next attempt.
    std::chrono::milliseconds next();

  private:
    double initial_ms_;
    double max_ms_;
    double multiplier_;
    jitter_t jitter_;
    std::uint64_t state_;
    double bound_ms_;  // none and full: the bound of this wait
    double last_ms_;   // decorrelated: the last wait
};

// One connection to a service, over the streams of a connector_t (plain
// TCP unless told otherwise). Every attempt of a call finishes within the
// timeout given at construction, or raises vexo::network_error_t
// (std::errc::timed_out); a call with retries, within the policy's deadline
// when it has one.
//
// A reply is never handed to a request it does not answer. After any failure
// of a request (a timeout, a network error, a close, a reply that breaks
// the framing), except a whole reply frame that does not parse, the client
// closes its connection, since a reply may still be owed on it; the next
// request connects again to the same peer, within that request's timeout.
// A request that failed is not sent again, unless a retry_policy_t says so
// (above): whether the service acted on it is unknown. Before a request
// goes on a connection that was kept, the client checks, without waiting,
// that the service has not closed or reset it (a restart), and connects
// again first if it has: that request was not sent.
class ENCWIRE_CLIENT_EXPORT client_t {
  public:
    // Connects to "HOST:PORT" ("[::1]:11265" for IPv6), trying each address
    // the name has in turn. vexo::parse_error_t for a text that is no
    // HOST:PORT, vexo::network_error_t when no address answers.
    client_t(std::string const& host_port, std::chrono::milliseconds timeout);
    // Connects to the first of `candidates` that answers.
    client_t(std::vector<vexo::endpoint_t> const& candidates, std::chrono::milliseconds timeout);
    // The same, connecting under `policy`: a service that refuses at first
    // and comes up within its attempts and deadline is connected to.
    // std::invalid_argument for a policy that is none (see
    // set_retry_policy).
    client_t(std::string const& host_port, std::chrono::milliseconds timeout,
             retry_policy_t const& policy);
    client_t(std::vector<vexo::endpoint_t> const& candidates, std::chrono::milliseconds timeout,
             retry_policy_t const& policy);
    // The same over the streams `connector` makes (TLS, for one). A
    // stream_error_t that refused (a certificate that does not verify, an
    // alert) is the service's answer: never tried again, at construction
    // or for a request, nor at another of its addresses.
    client_t(std::vector<vexo::endpoint_t> const& candidates,
             std::shared_ptr<connector_t const> connector, std::chrono::milliseconds timeout,
             retry_policy_t const& policy);
    client_t(client_t&& other) noexcept;
    client_t& operator=(client_t&& other) noexcept;
    client_t(client_t const&) = delete;
    client_t& operator=(client_t const&) = delete;
    ~client_t();

    vexo::endpoint_t const& peer() const noexcept;
    // The time each later request may take, connecting again included; zero,
    // or more than the clock can count (std::chrono::milliseconds::max()),
    // waits forever.
    void set_timeout(std::chrono::milliseconds timeout);
    // The retries of each later request. std::invalid_argument for no
    // attempt, a negative wait or deadline, a maximum wait below the
    // initial one, or a multiplier below 1 (or not a number).
    void set_retry_policy(retry_policy_t const& policy);
    retry_policy_t const& retry_policy() const noexcept;
    // The attempts the last request (or the construction) made: 1 when the
    // first served it or failed for good; 0 before any.
    unsigned int last_attempts() const noexcept;

    // Sends `params` and returns the service's reply, within the timeout:
    // ok with its headers, or rejected with the service's text.
    // version_not_supported_error_t when the service reads other versions
    // (an older or newer service), malformed_request_error_t when it could
    // not read the request as a message: the connection stays open for the
    // next request. service_busy_error_t when the service was full through
    // every attempt (a busy answer is always tried again, under the retry
    // policy, since no handler saw it). protocol_error_t when the service
    // breaks the protocol.
    reply_t request(session_params_t const& params);
    // The same; with repeat_t::safe it is sent again, under the retry
    // policy, also after it left and no reply came. When every attempt
    // fails, the last one's error is raised, its text naming the attempts.
    reply_t request(session_params_t const& params, repeat_t repeat);
    // Sends `payload` as a request frame as it is, whatever it holds, with
    // no message header added: to see how a service answers bytes that are
    // no session.
    reply_t request_raw(std::uint8_t const* payload, std::size_t size);
    reply_t request_raw(std::uint8_t const* payload, std::size_t size, repeat_t repeat);
    // The same exchange, its reply frame's payload returned as it came,
    // whatever it holds (any status, any protocol version; a busy answer is
    // not tried again, since it is not read): for a tool that shows what a
    // service says. The errors of the exchange are request's;
    // protocol_error_t for a reply frame above reply_limit.
    vexo::bytes_t exchange_raw(vexo::byte_view_t payload, repeat_t repeat);

  private:
    std::shared_ptr<connector_t const> connector_;
    std::unique_ptr<stream_t> stream_;  // none until connected, and after a failure
    vexo::endpoint_t peer_;
    std::chrono::milliseconds timeout_;
    retry_policy_t policy_;
    std::uint64_t seeds_ = 0;  // where each request's backoff_t takes its seed
    unsigned int last_attempts_ = 0;
};

}  // namespace encwire
