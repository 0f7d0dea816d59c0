/*
 * Turns the counters into the text a Prometheus scrape reads. Each observed duration lands in one
 * histogram bucket; for a scrape, the workers' and the service's counters are summed into a totals
 * object, which the formatter then writes out metric by metric. Counters are loaded one at a time
 * while their writers go on, so the totals are close to one moment's state, not an exact snapshot
 * of it. Label texts are looked up by enum value and must keep the enums' order.
 */
#include "metrics.hpp"

#include "server_build_info.hpp"

#include <algorithm>
#include <cstdio>

namespace encwire::server_detail {

namespace {

// Indexed by the enum's value: `timed_out` is 4, so its name must stand at index 4. The asserts
// below catch a missing name, but not two that are swapped.
constexpr char const* outcome_names[] = {
    "answered",  "rejected", "malformed", "version_not_supported",
    "timed_out", "failed",   "dropped",   "busy"};
constexpr char const* close_names[] = {
    "peer_closed", "idle_timeout",  "frame_timeout",   "handshake_timeout", "oversized_frame",
    "drain",       "drain_timeout", "stopped_at_once", "refused",           "error"};
constexpr char const* refusal_names[] = {"cap", "per_peer_cap"};

static_assert(std::size(outcome_names) == static_cast<std::size_t>(outcome_t::count));
static_assert(std::size(close_names) == static_cast<std::size_t>(close_kind_t::count));
static_assert(std::size(refusal_names) == static_cast<std::size_t>(refusal_kind_t::count));

// Relaxed is enough: no other data is published through a counter, and a scrape needs only each
// value whole.
std::uint64_t read(counter_t const& counter) noexcept {
    return counter.load(std::memory_order_relaxed);
}

// A number as Prometheus reads it: integers whole, others in the shortest
// form that reads back.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    double back = 0;
    // Stops at the first precision whose text parses back to the same double; 17 digits are enough
    // for any finite one. For 0.0025, one digit gives 0.003, which differs, and two give 0.0025.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        std::sscanf(text, "%lf", &back);
        if (back == value) {
            break;
        }
    }
    return text;
}

// Collects the text line by line. A metric's head must be written before its samples, and its
// samples kept together, as the format expects.
class writer_t {
  public:
    void head(char const* name, char const* type, char const* help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // `labels` goes in as given, its quotes already in place and nothing escaped here. When it is
    // empty the braces are left out too.
    void sample(char const* name, std::string const& labels, std::string const& value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }
    void sample(char const* name, std::string const& labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    // Both arrays share N, so names and counts of different lengths do not compile. Zero counts
    // are written as well, which lets a series exist before its first event.
    template <std::size_t N>
    void labelled(char const* name, char const* label, char const* const (&values)[N],
                  std::uint64_t const (&counts)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            sample(name, std::string(label) + "=\"" + values[i] + '"', counts[i]);
        }
    }
    // Moves the text out, so the writer is finished after this.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

}  // namespace

// For the worker's own thread only: `bump` is a load and then a store, and a second writer could
// lose counts between the two.
void worker_metrics_t::observe(std::chrono::steady_clock::duration took) noexcept {
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // A negative duration counts as zero; cast to unsigned as it is, it would add a huge number to
    // the sum.
    auto const at = static_cast<std::uint64_t>(std::max<decltype(ns)>(ns, 0));
    double const seconds = static_cast<double>(at) / 1e9;
    std::size_t bucket = 0;
    // A bound belongs to its own bucket, as the `le` label promises: exactly 1 ms passes 0.0005,
    // stops at 0.001 and lands in bucket 1. Above 5 s the loop runs out at 13, the +Inf bucket.
    while (bucket < std::size(latency_bounds) && seconds > latency_bounds[bucket]) {
        ++bucket;
    }
    bump(latency[bucket]);
    bump(latency_sum_ns, at);
}

// Adds and never resets, so a scrape needs a fresh totals object and one call per worker; a second
// call for the same worker would count it twice.
void metrics_totals_t::add(worker_metrics_t const& worker) noexcept {
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        requests[i] += read(worker.requests[i]);
    }
    for (std::size_t i = 0; i < std::size(closes); ++i) {
        closes[i] += read(worker.closes[i]);
    }
    health_requests += read(worker.health_requests);
    bytes_received += read(worker.bytes_received);
    bytes_sent += read(worker.bytes_sent);
    for (std::size_t i = 0; i < latency_buckets; ++i) {
        latency[i] += read(worker.latency[i]);
    }
    latency_sum_ns += read(worker.latency_sum_ns);
}

// Leaves `open`, `in_flight` and `health` as the caller set them, since no counter here holds
// them.
void metrics_totals_t::add(service_metrics_t const& service) noexcept {
    accepted += read(service.accepted);
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        refused[i] += read(service.refused[i]);
    }
    log_lines_dropped += read(service.log_lines_dropped);
    metrics_refused += read(service.metrics_refused);
}

// `count` is not a valid argument: it would index one past the last name.
char const* name_of(outcome_t outcome) noexcept {
    return outcome_names[static_cast<std::size_t>(outcome)];
}

char const* name_of(close_kind_t kind) noexcept {
    return close_names[static_cast<std::size_t>(kind)];
}

std::string format_metrics(metrics_totals_t const& t) {
    writer_t w;
    w.head("encwire_build_info", "gauge", "The build serving: its version and protocol version.");
    w.sample("encwire_build_info",
             std::string("version=\"") + build_version + "\",protocol_version=\"" +
                 std::to_string(protocol_version) + '"',
             1);
    w.head("encwire_health_status", "gauge",
           "What health requests are answered: 1 serving, 2 draining.");
    // The enum's own number goes out, so changing its values changes what scrapers see.
    w.sample("encwire_health_status", "", static_cast<std::uint64_t>(t.health));
    w.head("encwire_connections_open", "gauge", "Connections served now.");
    w.sample("encwire_connections_open", "", t.open);
    w.head("encwire_connections_accepted_total", "counter", "Connections accepted and served.");
    w.sample("encwire_connections_accepted_total", "", t.accepted);
    w.head("encwire_connections_refused_total", "counter",
           "Connections closed at accept, by the cap that refused them.");
    w.labelled("encwire_connections_refused_total", "reason", refusal_names, t.refused);
    w.head("encwire_connection_closes_total", "counter", "Connections closed, by why.");
    w.labelled("encwire_connection_closes_total", "reason", close_names, t.closes);
    w.head("encwire_requests_total", "counter", "Session requests read, by how they ended.");
    w.labelled("encwire_requests_total", "outcome", outcome_names, t.requests);
    w.head("encwire_health_requests_total", "counter", "Health requests answered.");
    w.sample("encwire_health_requests_total", "", t.health_requests);
    w.head("encwire_handler_requests_in_flight", "gauge",
           "Requests holding a place in max_in_flight: not yet answered, or answered by "
           "their deadline while still queued for a handler thread.");
    w.sample("encwire_handler_requests_in_flight", "", t.in_flight);
    w.head("encwire_request_duration_seconds", "histogram",
           "From a request read to its reply queued, for requests answered.");
    // Buckets are stored apart but shown as running totals: counts of 2, 3 and 0 come out as 2, 5
    // and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < latency_buckets; ++i) {
        cumulative += t.latency[i];
        std::string const bound =
            i < std::size(latency_bounds) ? number(latency_bounds[i]) : std::string("+Inf");
        w.sample("encwire_request_duration_seconds_bucket", "le=\"" + bound + '"', cumulative);
    }
    // The sum is kept in whole nanoseconds and becomes seconds only here, so rounding does not
    // build up with each request.
    w.sample("encwire_request_duration_seconds_sum", "",
             number(static_cast<double>(t.latency_sum_ns) / 1e9));
    // The running total serves as the count, so it equals the +Inf bucket even when requests
    // finish during the scrape.
    w.sample("encwire_request_duration_seconds_count", "", cumulative);
    w.head("encwire_received_bytes_total", "counter", "Bytes read from peers.");
    w.sample("encwire_received_bytes_total", "", t.bytes_received);
    w.head("encwire_sent_bytes_total", "counter", "Bytes sent to peers.");
    w.sample("encwire_sent_bytes_total", "", t.bytes_sent);
    w.head("encwire_log_lines_dropped_total", "counter",
           "Log lines not made: over their peer's rate limit.");
    w.sample("encwire_log_lines_dropped_total", "", t.log_lines_dropped);
    w.head("encwire_metrics_scrapes_refused_total", "counter",
           "Metrics connections closed unanswered: over the cap, too large or too slow.");
    w.sample("encwire_metrics_scrapes_refused_total", "", t.metrics_refused);
    return w.take();
}

}  // namespace encwire::server_detail
