/*
 * Keeps one stream to a service, sends framed requests over it and parses the replies, with each
 * network operation run inside detail::with_retries. The constructors lead to the one that takes a
 * connector: it checks the settings, opens the first stream and stores the endpoint that answered
 * in peer_, the only one that later reconnects go to. A request's frame is built once, outside the
 * retried lambda, so each attempt sends the same bytes. Requests share stream_, seeds_ and
 * last_attempts_ without a lock, so calls on one client must not overlap.
 */
#include <encwire/client.hpp>
#include "exchange.hpp"
#include "retry_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <vexo/frame.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

namespace encwire {

namespace {

using deadline_t = detail::retry_deadline_t;
using detail::next_random;
using detail::with_retries;

// A double in [low, high) from 53 random bits.
double uniform(std::uint64_t& state, double low, double high) {
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so unit is at most (2^53
    // - 1) / 2^53 and never rounds up to 1.
    double const unit = static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
    return low + (high - low) * unit;
}

// A request frame holding `payload` as it is.
vexo::bytes_t frame_of(std::uint8_t const* payload, std::size_t size) {
    vexo::bytes_t frame;
    frame.reserve(vexo::frame_header_size + size);
    vexo::begin_frame(frame);
    frame.insert(frame.end(), payload, payload + size);
    vexo::finish_frame(frame);
    return frame;
}

// A whole reply frame leaves the stream in step, whatever it holds: the
// stream is kept. A reply_error_t (the service could not read this
// version) passes as it is.
reply_t read_reply(vexo::bytes_t const& payload) {
    try {
        return parse_reply({payload.data(), payload.size()});
    } catch (vexo::parse_error_t const& error) {
        // protocol_error_t is a runtime_error and no network_error_t, so the retry loop lets it
        // through: a malformed reply is not asked for again.
        throw protocol_error_t("encwire: the service's reply: " + detail::inner(error.what()));
    }
}

}  // namespace

protocol_error_t::protocol_error_t(std::string const& what) : std::runtime_error(what) {}

protocol_error_t::~protocol_error_t() = default;

// text_ holds the message alone, because the base's what() adds the code's message to it.
// rethrow_after builds on what() to append its count of attempts.
closed_without_reply_error_t::closed_without_reply_error_t(std::string const& what)
    : vexo::network_error_t(vexo::network_errc::peer_closed, what), text_(what) {}

closed_without_reply_error_t::~closed_without_reply_error_t() = default;

char const* closed_without_reply_error_t::what() const noexcept {
    return text_.what();
}

backoff_t::backoff_t(retry_policy_t const& policy, std::uint64_t seed)
    // Waits are held below 2^52 ms (142,000 years), where a double counts
    // whole milliseconds exactly and converts back without overflow.
    : initial_ms_(std::min(static_cast<double>(policy.initial_backoff.count()), 0x1.0p52)),
      max_ms_(std::min(static_cast<double>(policy.max_backoff.count()), 0x1.0p52)),
      multiplier_(policy.multiplier),
      jitter_(policy.jitter),
      state_(seed),
      bound_ms_(std::min(initial_ms_, max_ms_)),
      last_ms_(initial_ms_) {}

// With an initial backoff of 100 ms, a multiplier of 2 and a maximum of 1000, none gives 100, 200,
// 400, 800, 1000 and then stays there; full draws from 0 up to those same bounds. Decorrelated
// draws first from [100, 300), and after a wait of 250 from [100, 750), cut to 1000.
std::chrono::milliseconds backoff_t::next() {
    double wait = 0;
    switch (jitter_) {
        case jitter_t::none:
            wait = bound_ms_;
            break;
        case jitter_t::full:
            wait = uniform(state_, 0, bound_ms_);
            break;
        case jitter_t::decorrelated:
            // The next draw grows from the wait as it is taken, whole.
            wait = std::floor(
                std::min(max_ms_, uniform(state_, initial_ms_, last_ms_ * (multiplier_ + 1))));
            last_ms_ = wait;
            break;
    }
    bound_ms_ = std::min(max_ms_, bound_ms_ * multiplier_);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(wait));
}

client_t::client_t(std::string const& host_port, std::chrono::milliseconds timeout)
    : client_t(host_port, timeout, retry_policy_t()) {}

client_t::client_t(std::vector<vexo::endpoint_t> const& candidates,
                   std::chrono::milliseconds timeout)
    : client_t(candidates, timeout, retry_policy_t()) {}

// The name is resolved once, before the retry loop exists: a failed lookup is not tried again, and
// `timeout` is not applied to it.
client_t::client_t(std::string const& host_port, std::chrono::milliseconds timeout,
                   retry_policy_t const& policy)
    : client_t(vexo::resolve(vexo::parse_host_port(host_port)), timeout, policy) {}

client_t::client_t(std::vector<vexo::endpoint_t> const& candidates,
                   std::chrono::milliseconds timeout, retry_policy_t const& policy)
    : client_t(candidates, tcp_connector(), timeout, policy) {}

client_t::client_t(std::vector<vexo::endpoint_t> const& candidates,
                   std::shared_ptr<connector_t const> connector, std::chrono::milliseconds timeout,
                   retry_policy_t const& policy)
    : connector_(std::move(connector)), timeout_(timeout) {
    // Both setters run before the first connect: they reject bad values, and set_retry_policy also
    // fills seeds_, which with_retries draws from.
    set_timeout(timeout);
    set_retry_policy(policy);
    if (!connector_) {
        throw std::invalid_argument("encwire: a client needs a connector");
    }
    // open_first reads candidates[0] without a check, so an empty list has to stop here.
    if (candidates.empty()) {
        throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                    "encwire: no endpoint to connect to");
    }
    // Each attempt tries every candidate in turn within one timeout, as a
    // client without retries does.
    with_retries(policy_, timeout_, seeds_, last_attempts_, repeat_t::unsafe,
                 [&](deadline_t deadline, detail::attempt_state_t& state) {
                     // Nothing here sets state.sent, so repeat_t::unsafe does not hold back the
                     // retries of a failed connect; only a refusal or the policy ends them.
                     stream_ = detail::open_first(*connector_, candidates, deadline, state, peer_);
                 });
}

client_t::client_t(client_t&& other) noexcept = default;

client_t& client_t::operator=(client_t&& other) noexcept = default;

client_t::~client_t() = default;

vexo::endpoint_t const& client_t::peer() const noexcept {
    return peer_;
}

void client_t::set_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        throw std::invalid_argument("encwire: a timeout of " + std::to_string(timeout.count()) +
                                    " ms is negative; 0 waits forever");
    }
    timeout_ = timeout;
}

// The check comes first, so a rejected policy leaves the old one in force. Setting a policy also
// restarts the seeds: the same nonzero seed set again repeats the same draws.
void client_t::set_retry_policy(retry_policy_t const& policy) {
    detail::check_policy(policy);
    policy_ = policy;
    seeds_ = detail::first_seed(policy, this);
}

retry_policy_t const& client_t::retry_policy() const noexcept {
    return policy_;
}

// with_retries counts straight into this member, so the number also holds after a request that
// threw.
unsigned int client_t::last_attempts() const noexcept {
    return last_attempts_;
}

// As unsafe, a request whose frame has left is not repeated after a network failure, though a busy
// answer still is.
reply_t client_t::request(session_params_t const& params) {
    return request(params, repeat_t::unsafe);
}

reply_t client_t::request(session_params_t const& params, repeat_t repeat) {
    vexo::bytes_t frame;
    append_request(frame, params);
    // Read inside the attempt: a busy answer is tried again.
    return with_retries(policy_, timeout_, seeds_, last_attempts_, repeat,
                        [&](deadline_t deadline, detail::attempt_state_t& state) {
                            return read_reply(detail::exchange(*connector_, stream_, peer_, frame,
                                                               deadline, state));
                        });
}

reply_t client_t::request_raw(std::uint8_t const* payload, std::size_t size) {
    return request_raw(payload, size, repeat_t::unsafe);
}

reply_t client_t::request_raw(std::uint8_t const* payload, std::size_t size, repeat_t repeat) {
    vexo::bytes_t const frame = frame_of(payload, size);
    return with_retries(policy_, timeout_, seeds_, last_attempts_, repeat,
                        [&](deadline_t deadline, detail::attempt_state_t& state) {
                            return read_reply(detail::exchange(*connector_, stream_, peer_, frame,
                                                               deadline, state));
                        });
}

// The reply's payload is returned unparsed, so a busy answer comes back as bytes like any other
// and starts no retry here; only network failures do.
vexo::bytes_t client_t::exchange_raw(vexo::byte_view_t payload, repeat_t repeat) {
    vexo::bytes_t const frame = frame_of(payload.data, payload.size);
    return with_retries(policy_, timeout_, seeds_, last_attempts_, repeat,
                        [&](deadline_t deadline, detail::attempt_state_t& state) {
                            return detail::exchange(*connector_, stream_, peer_, frame, deadline,
                                                    state);
                        });
}

}  // namespace encwire
