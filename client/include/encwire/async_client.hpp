#pragma once

// An asynchronous client of the service protocol (<encwire/protocol.hpp>):
// many calls in flight at once over a pool of connections, each answered by
// its id as soon as the service has its reply, so that a slow call never
// holds a fast one; each with its deadline, which travels with it to the
// service.
//
//   encwire::async_client_t client("localhost:11265");
//   std::future<encwire::reply_t> reply = client.request(params);
//   client.request(params, [](encwire::call_outcome_t outcome) {
//       // on the client's own thread: must not block
//       use(outcome.get().headers());
//   });
//
// Over TLS, with tls_client_t's options (encwire_tls):
//
//   encwire::async_client_options_t options;
//   options.connector = encwire::tls_connector(tls, "encoder.example");
//   encwire::async_client_t client("encoder.example:11265", options);
//
// A service of the release before calls answers them "malformed", in
// order: on that connection the client then sends the calls it had there
// again as plain requests, pipelined, their replies matched in order, and
// goes on so until the connection closes; the next connection tries calls
// again. No handler saw the calls sent again.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <encwire/client.hpp>
#include <encwire/client_export.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <encwire/transport.hpp>
#include <vexo/endpoint.hpp>

namespace encwire {

struct async_client_options_t {
    // Connections to the service, all to the first of its addresses that
    // answers.
    std::size_t connections = 1;
    // Calls sent on one connection and not yet answered.
    std::size_t max_in_flight_per_connection = 32;
    // Calls made and not yet finished, in all: past it request() fails at
    // once with too_many_calls_error_t.
    std::size_t max_outstanding = 4096;
    // Each call's deadline from request(), unless the call says otherwise:
    // the call, every attempt and wait included, finishes by then or fails
    // with vexo::network_error_t (std::errc::timed_out). Zero: none. The
    // service is told what is left of it.
    std::chrono::milliseconds timeout{30000};
    // client_t's rules: a call that never left is tried again, one that
    // left only when it is marked repeat_t::safe, a busy answer always,
    // each within the attempts and waits here and the call's deadline (the
    // policy's deadline shortens it). Its waits also space the openings of
    // a connection that failed, or that the service cut before answering
    // on it: opened again only while calls wait.
    retry_policy_t retry;
    // The streams (tls_connector for TLS); none: plain TCP.
    std::shared_ptr<connector_t const> connector;
};

// What one call may say for itself.
struct call_options_t {
    repeat_t repeat = repeat_t::unsafe;
    // Its deadline from request(); none: the client's timeout.
    std::optional<std::chrono::milliseconds> timeout;
};

// How a call ended: its reply (ok or rejected), or the error that failed it,
// of the types client_t::request raises.
class ENCWIRE_CLIENT_EXPORT call_outcome_t {
  public:
    explicit call_outcome_t(reply_t reply) noexcept;
    explicit call_outcome_t(std::exception_ptr error) noexcept;

    // The reply; the call's error raised when it failed.
    reply_t const& get() const;
    // The error; none when a reply came.
    std::exception_ptr const& error() const noexcept { return error_; }

  private:
    std::optional<reply_t> reply_;
    std::exception_ptr error_;
};

// Called once with a call's outcome, on the client's own thread. It must not
// block; what it throws is dropped.
using completion_t = std::function<void(call_outcome_t outcome)>;

// request() with max_outstanding calls unfinished: nothing was sent.
class ENCWIRE_CLIENT_EXPORT too_many_calls_error_t : public std::runtime_error {
  public:
    explicit too_many_calls_error_t(std::string const& what);
    too_many_calls_error_t(too_many_calls_error_t const&) = default;
    too_many_calls_error_t& operator=(too_many_calls_error_t const&) = default;
    ~too_many_calls_error_t() override;
};

// The client was closed: every call unfinished then fails so, and every
// request() after it.
class ENCWIRE_CLIENT_EXPORT client_closed_error_t : public std::runtime_error {
  public:
    explicit client_closed_error_t(std::string const& what);
    client_closed_error_t(client_closed_error_t const&) = default;
    client_closed_error_t& operator=(client_closed_error_t const&) = default;
    ~client_closed_error_t() override;
};

// The client: a thread of its own runs the connections; request() may be
// called from any thread, a completion's included.
class ENCWIRE_CLIENT_EXPORT async_client_t {
  public:
    // "HOST:PORT" resolved to all its addresses (vexo::parse_error_t for a
    // text that is none); the connections are opened on the client's
    // thread, and a call made meanwhile waits for one. std::invalid_argument
    // for options that are none (a count of zero, a negative timeout, a
    // retry policy client_t refuses).
    explicit async_client_t(std::string const& host_port, async_client_options_t options = {});
    // The first of `candidates` that answers.
    explicit async_client_t(std::vector<vexo::endpoint_t> candidates,
                            async_client_options_t options = {});
    async_client_t(async_client_t const&) = delete;
    async_client_t& operator=(async_client_t const&) = delete;
    // close(), then waits for the client's thread (unless it runs on it).
    ~async_client_t();

    // A call of `params`: its future holds the reply or the error.
    // too_many_calls_error_t and client_closed_error_t at once, sending
    // nothing.
    std::future<reply_t> request(session_params_t const& params,
                                 call_options_t const& options = {});
    // The same, its outcome given to `on_done`.
    void request(session_params_t const& params, completion_t on_done,
                 call_options_t const& options = {});

    // Calls made and not yet finished.
    std::size_t outstanding() const noexcept;

    // Fails every unfinished call with client_closed_error_t and closes the
    // connections; from a completion, without waiting (the calls fail just
    // after it returns), else once they have. Idempotent.
    void close() noexcept;

  private:
    struct engine_t;
    std::shared_ptr<engine_t> engine_;
};

}  // namespace encwire
