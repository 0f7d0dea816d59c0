#pragma once

// A blocking client of the service protocol (<encwire/protocol.hpp>):
//
//   encwire::client_t client("localhost:11265", std::chrono::seconds(5));
//   encwire::reply_t reply = client.request(params);
//   if (reply.accepted) { use(reply.headers); } else { report(reply.rejection); }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <encwire/encwire.hpp>
#include <encwire/export.hpp>
#include <encwire/protocol.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/socket_layer.hpp>

namespace encwire {

// A service that broke the protocol: closed the connection before its
// reply, or sent a reply that is none.
class ENCWIRE_EXPORT protocol_error_t : public std::runtime_error {
  public:
    explicit protocol_error_t(std::string const& what);
    protocol_error_t(protocol_error_t const&) = default;
    protocol_error_t& operator=(protocol_error_t const&) = default;
    ~protocol_error_t() override;
};

// One connection to a service. Every call finishes within the timeout given
// at construction, or raises vexo::network_error_t (std::errc::timed_out).
//
// A reply is never handed to a request it does not answer. After any failure
// of a request (a timeout, a network error, a close, a reply that breaks
// the framing), except a whole reply frame that does not parse, the client
// closes its connection, since a reply may still be owed on it; the next
// request connects again to the same peer, within that request's timeout.
// A request that failed is not sent again: whether the service acted on it
// is unknown.
class ENCWIRE_EXPORT client_t {
  public:
    // Connects to "HOST:PORT" ("[::1]:11265" for IPv6), trying each address
    // the name has in turn. vexo::parse_error_t for a text that is no
    // HOST:PORT, vexo::network_error_t when no address answers.
    client_t(std::string const& host_port, std::chrono::milliseconds timeout);
    // Connects to the first of `candidates` that answers.
    client_t(std::vector<vexo::endpoint_t> const& candidates, std::chrono::milliseconds timeout);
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

    // Sends `params` and returns the service's reply, within the timeout:
    // accepted with its headers, or rejected with the service's text.
    // version_not_supported_error_t when the service reads other versions
    // (an older or newer service), malformed_request_error_t when it could
    // not read the request as a message: the connection stays open for the
    // next request. protocol_error_t when the service breaks the protocol.
    reply_t request(session_params_t const& params);
    // Sends `payload` as a request frame as it is, whatever it holds, with
    // no message header added: to see how a service answers bytes that are
    // no session.
    reply_t request_raw(std::uint8_t const* payload, std::size_t size);

  private:
    vexo::connection_t connection_;
    vexo::endpoint_t peer_;
    std::chrono::milliseconds timeout_;
};

}  // namespace encwire
