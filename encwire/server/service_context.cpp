/*
 * Keeps the counts that the server's connections share, and the limits on them and on log lines.
 * An accepted address goes through refusal(), which makes its table entry, and then place_t, which
 * counts the connection until release(). One mutex guards the peer table and the waiters, while
 * the totals are atomics that can be read without it. A connection that finds the server full
 * leaves a callback with wait_for_room(), and release_in_flight() runs it.
 */
#include "service_context.hpp"

#include <algorithm>
#include <utility>

namespace encwire::server_detail {

namespace {

// Entries of addresses with no connection left are kept for their log
// budget, up to this many.
constexpr std::size_t kept_peers = 4096;

}  // namespace

// A token bucket refilled by elapsed time, one token a second up to burst_. With a burst of 5,
// five calls at one instant pass and the sixth is counted; 0.4 s later tokens_ is 0.4 and the call
// is still refused, but the fraction is kept, so 0.6 s after that one passes.
bool log_rate_t::allow(clock_type::time_point now) noexcept {
    if (last_ != clock_type::time_point{}) {
        tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count());
    }
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    ++suppressed_;
    return false;
}

std::size_t log_rate_t::take_suppressed() noexcept {
    return std::exchange(suppressed_, 0);
}

std::string suppressed_note(std::size_t count) {
    return count == 0 ? std::string() : " (" + std::to_string(count) + " similar lines not logged)";
}

// tls reads the member options, not o, which has been moved from by then; options must stay
// declared before tls.
service_context_t::service_context_t(server_options_t o, handler_t h)
    : options(std::move(o)), handler(std::move(h)), tls(options.tls) {}

bool service_context_t::peer_allows(std::string const& address, bool rejection,
                                    std::size_t& suppressed) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = peers_.find(address);
        if (found == peers_.end()) {
            // Looks up without inserting, so logging about unknown addresses never grows the
            // table.
            if (!uncounted_.allow(clock_type::now())) {
                metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            suppressed = uncounted_.take_suppressed();
            return true;
        }
        log_rate_t& rate = rejection ? found->second.rejections : found->second.connections;
        if (!rate.allow(clock_type::now())) {
            metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        suppressed = rate.take_suppressed();
        if (!rejection) {
            // A connection's lines also tell of its address's rejections
            // left out: the last of a flood is never followed by another.
            suppressed += found->second.rejections.take_suppressed();
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The total cap comes first, before the lock and the table, so refusals there add no entry. kind
// is set even when the result is empty, and means nothing then.
std::string service_context_t::refusal(std::string const& address, refusal_kind_t& kind) {
    std::size_t const open = open_.load();
    kind = refusal_kind_t::cap;
    if (open >= options.max_connections) {
        return std::to_string(open) + " connections open, the most allowed";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= kept_peers && peers_.find(address) == peers_.end()) {
        // Only entries with no open connection go, so the table can still exceed kept_peers.
        for (auto at = peers_.begin(); at != peers_.end();) {
            at = at->second.open == 0 ? peers_.erase(at) : std::next(at);
        }
    }
    peer_entry_t const& entry = peers_[address];
    if (options.max_connections_per_peer != 0 && entry.open >= options.max_connections_per_peer) {
        kind = refusal_kind_t::per_peer_cap;
        return std::to_string(entry.open) + " connections open from " + address +
               ", the most allowed per peer";
    }
    return {};
}

place_t::place_t(service_context_t& service, std::string address) noexcept
    : service_(service), address_(std::move(address)) {
    ++service_.open_;
    std::lock_guard<std::mutex> lock(service_.mutex_);
    auto found = service_.peers_.find(address_);
    if (found != service_.peers_.end()) {  // reserved by refusal()
        ++found->second.open;
    }
}

// Repeat calls, such as the destructor's after an explicit release, change nothing and return the
// current total.
std::size_t place_t::release() noexcept {
    if (!held_) {
        return service_.open_.load();
    }
    held_ = false;
    {
        std::lock_guard<std::mutex> lock(service_.mutex_);
        auto found = service_.peers_.find(address_);
        if (found != service_.peers_.end() && found->second.open > 0) {
            --found->second.open;
        }
    }
    return --service_.open_;
}

void service_context_t::log_suppressed() noexcept {
    std::vector<std::pair<std::string, std::size_t>> counts;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [address, entry] : peers_) {
            std::size_t const count =
                entry.connections.take_suppressed() + entry.rejections.take_suppressed();
            if (count > 0) {
                counts.emplace_back(address, count);
            }
        }
    } catch (...) {
        return;
    }
    // Logged after the mutex is released, so the sink never runs under it.
    for (auto const& entry : counts) {
        log(log_level_t::info, [&entry] {
            return std::to_string(entry.second) + " lines about " + entry.first +
                   " not logged (similar lines not logged at a bounded rate)";
        });
    }
}

void service_context_t::release_in_flight() noexcept {
    std::size_t const before = in_flight_.fetch_sub(1);
    // Skips the lock only if the server was not full before this release and nobody waits.
    if (before < options.max_in_flight && waiting_.load() == 0) {
        return;
    }
    std::vector<wake_t> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken.swap(waiters_);
        waiting_ = 0;
    }
    // Run outside the mutex, which is not recursive: a callback may call wait_for_room() again.
    for (auto& wake : woken) {
        try {
            wake();
        } catch (...) {
            // Out of memory to post it: that connection waits for its own
            // replies to go out instead.
        }
    }
}

bool service_context_t::wait_for_room(wake_t wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Raised before the count is read, while release_in_flight() lowers the count before reading
    // waiting_: one of the two sees the other, so no wake-up is lost. A release that sees it early
    // blocks on the mutex until the callback is stored.
    ++waiting_;
    if (!in_flight_full()) {
        --waiting_;
        return false;
    }
    waiters_.push_back(std::move(wake));
    return true;
}

}  // namespace encwire::server_detail
