#pragma once

// The one retry loop of the clients: client_t runs it over any stream
// (tls_client_t is a client_t over TLS), so that the rules cannot differ
// between them. Not installed: only the library's sources read it, and
// everything here is inline, so nothing is exported.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <encwire/client.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

namespace encwire::detail {

using retry_clock_t = std::chrono::steady_clock;
using retry_deadline_t = std::optional<retry_clock_t::time_point>;

inline retry_deadline_t earliest(retry_deadline_t a, retry_deadline_t b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

// splitmix64: a small generator whose draws are the same on every platform,
// unlike the standard distributions'.
inline std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// std::invalid_argument for a policy that is none.
inline void check_policy(retry_policy_t const& policy) {
    auto const fail = [](std::string const& what) {
        throw std::invalid_argument("encwire: a retry policy with " + what);
    };
    if (policy.attempts == 0) {
        fail("0 attempts; 1 tries once");
    }
    if (policy.initial_backoff.count() < 0 || policy.max_backoff.count() < 0) {
        fail("a negative backoff");
    }
    if (policy.max_backoff < policy.initial_backoff) {
        fail("a max_backoff of " + std::to_string(policy.max_backoff.count()) +
             " ms, below its initial_backoff of " + std::to_string(policy.initial_backoff.count()) +
             " ms");
    }
    if (!(policy.multiplier >= 1) || !std::isfinite(policy.multiplier)) {
        fail("a multiplier of " + std::to_string(policy.multiplier) + "; it must be 1 or more");
    }
    if (policy.deadline.count() < 0) {
        fail("a negative deadline; 0 sets none");
    }
}

// The first seed of a client's backoffs: the policy's, or, for zero, one from
// the clock and the client's address, so that clients made together draw
// apart.
inline std::uint64_t first_seed(retry_policy_t const& policy, void const* client) {
    if (policy.seed != 0) {
        return policy.seed;
    }
    return static_cast<std::uint64_t>(retry_clock_t::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(client));
}

// A failure's text with the attempts made, keeping its type and code. A
// network_error_t's what() is "<text>: <the code's message>", and the code
// adds its message again. Called from a handler of `error`: a type it does
// not know is rethrown as it is.
[[noreturn]] inline void rethrow_after(vexo::network_error_t const& error, unsigned int attempts) {
    if (attempts > 1) {
        std::string const count = " (" + std::to_string(attempts) + " attempts)";
        if (auto const* closed = dynamic_cast<closed_without_reply_error_t const*>(&error)) {
            throw closed_without_reply_error_t(closed->what() + count);
        }
        if (typeid(error) == typeid(vexo::network_error_t)) {
            std::string text = error.what();
            std::string const tail = ": " + error.code().message();
            if (text.size() >= tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
                text.resize(text.size() - tail.size());
                throw vexo::network_error_t(error.code(), text + count);
            }
        }
    }
    throw;
}

// What an attempt tells the loop of its failure.
struct attempt_state_t {
    // The request left: the service may have acted on it.
    bool sent = false;
    // The peer answered in a way another attempt would not change (a TLS
    // refusal, a certificate that does not verify): never tried again.
    bool refused = false;
};

// Runs `attempt(deadline, state)` until it succeeds or `policy` says to
// stop, each attempt by its own deadline (`timeout`, capped by the
// policy's), and returns its result. An attempt that failed with
// state.sent set is tried again only when `repeat` allows, one with
// state.refused never, and a busy service's answer always (no handler saw
// it); `attempts` counts them.
template <class Attempt>
auto with_retries(retry_policy_t const& policy, std::chrono::milliseconds timeout,
                  std::uint64_t& seeds, unsigned int& attempts, repeat_t repeat,
                  Attempt&& attempt) {
    retry_deadline_t const overall = vexo::deadline_after(policy.deadline);
    backoff_t backoff(policy, next_random(seeds));
    for (attempts = 1;; ++attempts) {
        attempt_state_t state;
        // Whether another attempt may start after waiting `wait`.
        auto const may_wait = [&](std::chrono::milliseconds wait) {
            // Compared in milliseconds: a wait near milliseconds::max()
            // would overflow the clock's own unit.
            return attempts < policy.attempts &&
                   (!overall || wait < std::chrono::duration_cast<std::chrono::milliseconds>(
                                           *overall - retry_clock_t::now()));
        };
        try {
            return attempt(earliest(overall, vexo::deadline_after(timeout)), state);
        } catch (service_busy_error_t const& error) {
            // No handler saw it: sent again whatever it does.
            auto const wait = backoff.next();
            if (!may_wait(wait)) {
                if (attempts > 1) {
                    throw service_busy_error_t(error.what() +
                                               (" (" + std::to_string(attempts) + " attempts)"));
                }
                throw;
            }
            std::this_thread::sleep_for(wait);
        } catch (vexo::network_error_t const& error) {
            // Once it left, the service may have acted on it.
            if (state.refused || (state.sent && repeat != repeat_t::safe)) {
                rethrow_after(error, attempts);
            }
            auto const wait = backoff.next();
            if (!may_wait(wait)) {
                rethrow_after(error, attempts);
            }
            std::this_thread::sleep_for(wait);
        }
    }
}

}  // namespace encwire::detail
