#pragma once

// What a connection reads and counts of its service, in every phase: the
// limits, the handler, the metrics and health, the log with its per-address
// budget, the connection caps with the peers' table, and the requests in
// flight. What only the acceptor, the TLS reload or the server itself reads
// is theirs.

#include <encwire/server.hpp>  // the handler's and the log's types

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <encwire/protocol.hpp>

#include "deadline.hpp"
#include "limits.hpp"
#include "metrics.hpp"

namespace encwire::server_detail {

// Lets through a burst of lines and then one a second, counting the rest:
// for lines that a peer can cause at will.
class log_rate_t {
  public:
    explicit log_rate_t(double burst = 5) noexcept : burst_(burst), tokens_(burst) {}
    // Whether to log now; take_suppressed() then says how many were held
    // back since the last line let through.
    bool allow(clock_type::time_point now) noexcept;
    std::size_t take_suppressed() noexcept;

  private:
    double burst_;
    double tokens_;
    clock_type::time_point last_{};
    std::size_t suppressed_ = 0;
};

// "" or " (N similar lines not logged)".
std::string suppressed_note(std::size_t count);

// Who a connection is: "ADDRESS:PORT" for its lines, the address for its
// caps and log budget.
struct peer_names_t {
    std::string peer;
    std::string address;
};

// A peer address's connections and its share of the log.
struct peer_entry_t {
    std::size_t open = 0;
    log_rate_t connections{10};  // opened, closed, refused
    log_rate_t rejections{5};
};

class service_context_t;

// A connection's place: counted from its making (on the acceptor's thread,
// right after refusal() let it in) until release() or its end, whichever
// comes first; it moves with the connection from its way in to its session.
class place_t {
  public:
    place_t(service_context_t& service, std::string address) noexcept;
    place_t(place_t&& other) noexcept
        : service_(other.service_),
          address_(std::move(other.address_)),
          held_(std::exchange(other.held_, false)) {}
    place_t(place_t const&) = delete;
    place_t& operator=(place_t const&) = delete;
    place_t& operator=(place_t&&) = delete;
    ~place_t() { release(); }
    // The connections left open; once.
    std::size_t release() noexcept;
    // Counts the place under `address` from now on, unless that address is
    // at the per-peer cap: then its refusal ("" when moved), and `kind`.
    std::string move_to(std::string const& address, refusal_kind_t& kind);

  private:
    service_context_t& service_;
    std::string address_;
    bool held_ = true;
};

// One service's, shared by its connections on every worker.
class service_context_t {
  public:
    // Lines below `level` are never made; none at all without `log`.
    service_context_t(limits_t limits, handler_t handler, log_fields_sink_t log = {},
                      log_level_t level = log_level_t::info);

    limits_t const limits;
    handler_t const handler;
    service_metrics_t metrics;
    // What health requests are answered.
    std::atomic<health_status_t> health{health_status_t::serving};

    bool logs(log_level_t level) const noexcept { return log_ && level >= level_; }

    // Logs the text `make()` builds; nothing it throws (memory) reaches the
    // caller, nor does the sink's failure.
    template <class F>
    void log(log_level_t level, F&& make) noexcept {
        log(level, log_fields_t{}, std::forward<F>(make));
    }
    // The same with the line's fields, which the sink takes beside its text.
    template <class F>
    void log(log_level_t level, log_fields_t const& fields, F&& make) noexcept {
        if (!logs(level)) {
            return;
        }
        try {
            std::string const text = make();
            log_(level, text, fields);
        } catch (...) {
        }
    }

    // Logs a line about `address` if its rate allows, with the count of those
    // held back. `rejection` picks the budget.
    template <class F>
    void log_peer(std::string const& address, bool rejection, log_level_t level,
                  F&& make) noexcept {
        log_peer(address, rejection, level, log_fields_t{}, std::forward<F>(make));
    }
    template <class F>
    void log_peer(std::string const& address, bool rejection, log_level_t level,
                  log_fields_t const& fields, F&& make) noexcept {
        if (!logs(level)) {
            return;
        }
        std::size_t suppressed = 0;
        if (!peer_allows(address, rejection, suppressed)) {
            return;
        }
        log(level, fields, [&] { return make() + suppressed_note(suppressed); });
    }

    // "closed PEER: WHY (N open)", under the address's budget; `tls_subject`
    // a refused client certificate's, if any.
    void log_closed(peer_names_t const& names, std::string_view why, std::size_t left,
                    std::string_view tls_subject = {}) noexcept;

    std::size_t open() const noexcept { return open_.load(); }

    // Logs, per address, the lines held back that no later line told of.
    void log_suppressed() noexcept;

    // Why a connection from `address` may not be served ("" when it may):
    // the caps, the per-peer one only when `per_peer` (a balancer's
    // connections are held to it once their PROXY header names the client).
    // Reserves the address's entry, so that place_t cannot throw.
    std::string refusal(std::string const& address, refusal_kind_t& kind, bool per_peer = true);

    // Requests read and holding a place in max_in_flight: those not yet
    // answered, and those answered by their deadline whose handler job still
    // waits in the pool's queue (so that stuck handlers cannot grow it).
    std::size_t in_flight() const noexcept { return in_flight_.load(); }
    // Takes a place, unless all max_in_flight are taken.
    bool try_acquire_in_flight() noexcept {
        std::size_t now = in_flight_.load();
        do {
            if (now >= limits.max_in_flight) {
                return false;
            }
        } while (!in_flight_.compare_exchange_weak(now, now + 1));
        return true;
    }
    void release_in_flight() noexcept { in_flight_.fetch_sub(1); }

  private:
    friend class place_t;
    // refusal()'s per-peer part, under mutex_, for a connection whose own
    // place is among `counted` of the address's; never evicts an entry.
    std::string peer_refusal(std::string const& address, refusal_kind_t& kind, bool per_peer,
                             std::size_t counted);
    bool peer_allows(std::string const& address, bool rejection, std::size_t& suppressed) noexcept;

    log_fields_sink_t const log_;
    log_level_t const level_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> in_flight_{0};
    std::mutex mutex_;  // guards peers_ and uncounted_
    std::unordered_map<std::string, peer_entry_t> peers_;
    // Lines of addresses with no entry (refused at the total cap before one
    // was made) share one limit.
    log_rate_t uncounted_{10};
};

}  // namespace encwire::server_detail
