/*
 * Builds a client_t whose streams are TLS and hands each later call straight to it, so timeouts,
 * retries and reconnection are client_t's work and no TLS state is held here. Construction does
 * the TLS part: the address text is parsed, a connector is made from the options, and the client
 * is given both the resolved addresses and that connector.
 */
#include <encwire/tls_client.hpp>

#include <utility>

#include <vexo/resolve.hpp>

namespace encwire {

namespace {

// A client_t over TLS streams to every address of `host_port`.
client_t connect_over_tls(std::string const& host_port, tls_client_options_t const& options,
                          std::chrono::milliseconds timeout, retry_policy_t const& policy) {
    // Parsed first, so a malformed address throws before a TLS file is opened.
    vexo::host_port_t const where = vexo::parse_host_port(host_port);
    // The host is taken as text, before resolving: with server_name empty, "encoder.example:11265"
    // makes the certificate answer for "encoder.example", not for a resolved address. Files load
    // here too, so a bad one throws before any lookup.
    std::shared_ptr<connector_t const> connector = tls_connector(options, where.host);
    return {vexo::resolve(where), std::move(connector), timeout, policy};
}

}  // namespace

// Counts as refused; a handshake the service merely closed uses the other constructor with false.
tls_error_t::tls_error_t(std::string const& what) : stream_error_t(what, true) {}

tls_error_t::tls_error_t(std::string const& what, bool refused) : stream_error_t(what, refused) {}

tls_error_t::~tls_error_t() = default;

tls_client_t::tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                           std::chrono::milliseconds timeout)
    : tls_client_t(host_port, options, timeout, retry_policy_t()) {}

tls_client_t::tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                           std::chrono::milliseconds timeout, retry_policy_t const& policy)
    : client_(connect_over_tls(host_port, options, timeout, policy)) {}

tls_client_t::tls_client_t(tls_client_t&& other) noexcept = default;

tls_client_t& tls_client_t::operator=(tls_client_t&& other) noexcept = default;

tls_client_t::~tls_client_t() = default;

vexo::endpoint_t const& tls_client_t::peer() const noexcept {
    return client_.peer();
}

void tls_client_t::set_timeout(std::chrono::milliseconds timeout) {
    client_.set_timeout(timeout);
}

void tls_client_t::set_retry_policy(retry_policy_t const& policy) {
    client_.set_retry_policy(policy);
}

retry_policy_t const& tls_client_t::retry_policy() const noexcept {
    return client_.retry_policy();
}

unsigned int tls_client_t::last_attempts() const noexcept {
    return client_.last_attempts();
}

reply_t tls_client_t::request(session_params_t const& params) {
    return client_.request(params);
}

reply_t tls_client_t::request(session_params_t const& params, repeat_t repeat) {
    return client_.request(params, repeat);
}

reply_t tls_client_t::request_raw(std::uint8_t const* payload, std::size_t size) {
    return client_.request_raw(payload, size);
}

reply_t tls_client_t::request_raw(std::uint8_t const* payload, std::size_t size, repeat_t repeat) {
    return client_.request_raw(payload, size, repeat);
}

}  // namespace encwire
