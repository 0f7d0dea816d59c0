#pragma once

// The server's counts, as Prometheus reads them. The hot path only adds to
// relaxed atomics of its own worker (one writer each, so no locked
// instruction); a scrape sums the workers and formats the text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <encwire/protocol.hpp>

namespace encwire::server_detail {

// How a request read from a peer ended.
enum class outcome_t : std::uint8_t {
    answered,               // the handler's headers
    rejected,               // the handler's rejection, or a body that did not decode
    malformed,              // no request message
    version_not_supported,  // a version this build does not read
    timed_out,              // the handler deadline answered it
    failed,                 // the handler threw
    dropped,                // the connection closed before it was answered
    busy,                   // every place in flight taken: answered "busy", no handler
    count
};

// Why a connection closed.
enum class close_kind_t : std::uint8_t {
    peer_closed,        // the peer ended its side
    idle_timeout,       // neither sent nor took anything
    frame_timeout,      // a frame or a PROXY header did not arrive whole in time (drip-fed)
    handshake_timeout,  // the TLS handshake did not finish in time
    oversized_frame,    // a frame announced above the request limit
    drain,              // the service stopped, cleanly
    drain_timeout,      // still open when the drain time ran out
    stopped_at_once,    // the service was stopped a second time
    refused,            // a PROXY header named a client over the per-peer cap
    error,              // sending or receiving failed, or the server did
    count
};

// Why a connection was refused at accept.
enum class refusal_kind_t : std::uint8_t { cap, per_peer_cap, count };

// The request latency histogram's upper bounds, in seconds.
inline constexpr double latency_bounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5};
inline constexpr std::size_t latency_buckets = std::size(latency_bounds) + 1;  // and +Inf

using counter_t = std::atomic<std::uint64_t>;

// Adds to a counter that only the calling thread writes.
inline void bump(counter_t& counter, std::uint64_t n = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// One I/O worker's counts, written on its thread only.
struct worker_metrics_t {
    counter_t requests[static_cast<std::size_t>(outcome_t::count)] = {};
    counter_t closes[static_cast<std::size_t>(close_kind_t::count)] = {};
    counter_t health_requests{0};
    counter_t bytes_received{0};
    counter_t bytes_sent{0};
    counter_t latency[latency_buckets] = {};  // per bucket, not cumulative
    counter_t latency_sum_ns{0};

    void request(outcome_t outcome) noexcept { bump(requests[static_cast<std::size_t>(outcome)]); }
    void close(close_kind_t kind) noexcept { bump(closes[static_cast<std::size_t>(kind)]); }
    // A request read `took` ago has its reply queued.
    void observe(std::chrono::steady_clock::duration took) noexcept;
};

// The counts that the acceptor and the log keep, from several threads.
struct service_metrics_t {
    counter_t accepted{0};
    counter_t refused[static_cast<std::size_t>(refusal_kind_t::count)] = {};
    counter_t log_lines_dropped{0};
    counter_t metrics_refused{0};  // scrapers over the cap, or that broke the bounds

    void refuse(refusal_kind_t kind) noexcept {
        refused[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    }
};

// Everything a scrape shows, summed.
struct metrics_totals_t {
    std::uint64_t open = 0;
    std::uint64_t in_flight = 0;
    health_status_t health = health_status_t::serving;
    std::uint64_t accepted = 0;
    std::uint64_t refused[static_cast<std::size_t>(refusal_kind_t::count)] = {};
    std::uint64_t log_lines_dropped = 0;
    std::uint64_t metrics_refused = 0;
    std::uint64_t requests[static_cast<std::size_t>(outcome_t::count)] = {};
    std::uint64_t closes[static_cast<std::size_t>(close_kind_t::count)] = {};
    std::uint64_t health_requests = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t latency[latency_buckets] = {};
    std::uint64_t latency_sum_ns = 0;

    void add(worker_metrics_t const& worker) noexcept;
    void add(service_metrics_t const& service) noexcept;
};

// The label values, as the text shows them.
char const* name_of(outcome_t outcome) noexcept;
char const* name_of(close_kind_t kind) noexcept;

// The text exposition format, version 0.0.4.
std::string format_metrics(metrics_totals_t const& totals);

}  // namespace encwire::server_detail
