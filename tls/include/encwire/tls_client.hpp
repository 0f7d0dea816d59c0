#pragma once

// A blocking client of the service protocol over TLS, with the request API
// and the exchange's rules of client_t (<encwire/client.hpp>):
//
//   encwire::tls_client_options_t tls;
//   tls.ca_file = "ca.pem";                 // whom to trust
//   tls.certificate_chain = "client.pem";   // when the service asks for one
//   tls.private_key = "client.key";
//   encwire::tls_client_t client("encoder.example:11265", tls, std::chrono::seconds(5));
//   encwire::reply_t reply = client.request(params);
//
// Retries as client_t's, under the same retry_policy_t and rules; a TLS
// refusal (a certificate that does not verify, an alert) is the peer's
// answer and is never tried again.
//
// The service's certificate must chain to ca_file and name the host asked
// for (a DNS name, or an IP address for an address); anything else fails
// with tls_error_t, never falls back to plaintext. When the environment
// names SSLKEYLOGFILE, the session keys are appended to that file (mode
// 0600) for a capture's decryption, as curl and the browsers do.
//
// tls_client_t is a client_t over the streams of tls_connector, which any
// client over <encwire/transport.hpp> takes for TLS with the same options.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <encwire/tls_export.hpp>
#include <encwire/transport.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/network_error.hpp>

namespace encwire {

// A TLS failure: a handshake refused by either side, a certificate that
// does not verify (OpenSSL's reason in the text), files that do not load,
// a peer that speaks no TLS; refused() (stream_error_t's). Or a handshake
// the service closed, which is not refused: at its connection cap, a
// service cuts the handshakes it cannot serve yet. Its code is
// std::errc::protocol_error.
class ENCWIRE_TLS_EXPORT tls_error_t : public stream_error_t {
  public:
    explicit tls_error_t(std::string const& what);
    tls_error_t(std::string const& what, bool refused);
    tls_error_t(tls_error_t const&) = default;
    tls_error_t& operator=(tls_error_t const&) = default;
    ~tls_error_t() override;
};

struct tls_client_options_t {
    // PEM file of the CAs the service's certificate must chain to.
    std::string ca_file;
    // PEM files of the client's certificate (and chain) and key, for a
    // service that asks for one; both or neither.
    std::string certificate_chain;
    std::string private_key;
    // The name the service's certificate must carry, and the one sent as
    // SNI; empty: the host of HOST:PORT.
    std::string server_name;
};

// TLS streams over TCP with `options` (the CA, the client's certificate),
// for client_t or any client over <encwire/transport.hpp>: each stream's
// opening is its TCP connect, then the handshake, by the deadline the
// stream was given, and raises tls_error_t when refused. The service's
// certificate must carry options.server_name, or `host` (of HOST:PORT)
// when that is empty. tls_error_t when a file does not load.
ENCWIRE_TLS_EXPORT std::shared_ptr<connector_t const> tls_connector(
    tls_client_options_t const& options, std::string const& host);

// One TLS connection to a service. Every attempt of a call finishes within
// the timeout, or raises vexo::network_error_t (std::errc::timed_out); a
// call with retries, within the policy's deadline when it has one. After a
// failed request the connection is closed and the next one connects again,
// with a full handshake, as client_t does; a kept connection the service
// has closed or reset is seen before a request goes on it, without waiting,
// and replaced first: that request was not sent.
class ENCWIRE_TLS_EXPORT tls_client_t {
  public:
    // Connects to "HOST:PORT", trying each address in turn, and shakes
    // hands. vexo::parse_error_t for a text that is no HOST:PORT,
    // vexo::network_error_t when no address answers, tls_error_t when the
    // handshake fails or a file does not load.
    tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                 std::chrono::milliseconds timeout);
    // The same, connecting under `policy` (client_t's rules): a service that
    // refuses at first and comes up within its attempts and deadline is
    // connected to. std::invalid_argument for a policy that is none.
    tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                 std::chrono::milliseconds timeout, retry_policy_t const& policy);
    tls_client_t(tls_client_t&& other) noexcept;
    tls_client_t& operator=(tls_client_t&& other) noexcept;
    tls_client_t(tls_client_t const&) = delete;
    tls_client_t& operator=(tls_client_t const&) = delete;
    ~tls_client_t();

    vexo::endpoint_t const& peer() const noexcept;
    // As client_t's: zero waits forever.
    void set_timeout(std::chrono::milliseconds timeout);
    // As client_t's.
    void set_retry_policy(retry_policy_t const& policy);
    retry_policy_t const& retry_policy() const noexcept;
    unsigned int last_attempts() const noexcept;

    // As client_t's; a TLS alert from the service (a client certificate it
    // refused, seen on the first read under TLS 1.3) is tls_error_t.
    reply_t request(session_params_t const& params);
    reply_t request(session_params_t const& params, repeat_t repeat);
    reply_t request_raw(std::uint8_t const* payload, std::size_t size);
    reply_t request_raw(std::uint8_t const* payload, std::size_t size, repeat_t repeat);

  private:
    client_t client_;
};

}  // namespace encwire
