/*
 * Bounds what one peer address can take of the service: its connections and its share of the log.
 * One table under mutex_ holds, per address, the count of open connections and two token buckets
 * for log lines. refusal() checks the caps and makes the address's entry, a place_t then counts
 * the connection there until it is released, and move_to() recounts it under another address. Log
 * lines about a peer pass through peer_allows(), which spends from the entry's buckets or from a
 * shared one when there is no entry.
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

bool log_rate_t::allow(clock_type::time_point now) noexcept {
    // A default last_ marks the first call: the bucket starts full, so there is nothing to refill.
    if (last_ != clock_type::time_point{}) {
        // One token comes back per second, up to the burst. With 0.4 tokens left and 2.5 seconds
        // gone there are 2.9: two lines pass at once, and a third is held back and counted.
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

service_context_t::service_context_t(limits_t l, handler_t h, log_fields_sink_t log,
                                     log_level_t level)
    : limits(l), handler(std::move(h)), log_(std::move(log)), level_(level) {}

void service_context_t::log_closed(peer_names_t const& names, std::string_view why,
                                   std::size_t left, std::string_view tls_subject) noexcept {
    log_fields_t fields;
    fields.event = "closed";
    fields.peer = names.peer;
    fields.reason = why;
    fields.tls_subject = tls_subject;
    log_peer(names.address, false, log_level_t::info, fields, [&] {
        return "closed " + names.peer + ": " + std::string(why) + " (" + std::to_string(left) +
               " open)";
    });
}

bool service_context_t::peer_allows(std::string const& address, bool rejection,
                                    std::size_t& suppressed) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = peers_.find(address);
        // Looked up without inserting, so that logging about refused addresses does not grow the
        // table.
        if (found == peers_.end()) {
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

// The total cap is tested first, before the lock and before an entry is made. `kind` is set even
// when the result is "", so callers must go by the text.
std::string service_context_t::refusal(std::string const& address, refusal_kind_t& kind,
                                       bool per_peer) {
    std::size_t const open = open_.load();
    kind = refusal_kind_t::cap;
    if (open >= limits.max_connections) {
        return std::to_string(open) + " connections open, the most allowed";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Only here, on the acceptor's thread: an entry with no connection yet
    // may be one reserved for the connection being made.
    if (peers_.size() >= kept_peers && peers_.find(address) == peers_.end()) {
        // Entries with open connections stay, so the table can grow past kept_peers. An erased
        // address starts again with full log budgets.
        for (auto at = peers_.begin(); at != peers_.end();) {
            at = at->second.open == 0 ? peers_.erase(at) : std::next(at);
        }
    }
    return peer_refusal(address, kind, per_peer, 0);
}

std::string service_context_t::peer_refusal(std::string const& address, refusal_kind_t& kind,
                                            bool per_peer, std::size_t counted) {
    // Makes the entry if there is none, even when the answer is a refusal; mutex_ must be held.
    peer_entry_t const& entry = peers_[address];
    // The min keeps the unsigned subtraction from wrapping. With 3 open and 1 counted, others is
    // 2, so a cap of 3 lets the connection stay.
    std::size_t const others = entry.open - std::min(entry.open, counted);
    if (per_peer && limits.max_connections_per_peer != 0 &&
        others >= limits.max_connections_per_peer) {
        kind = refusal_kind_t::per_peer_cap;
        return std::to_string(others) + " connections open from " + address +
               ", the most allowed per peer";
    }
    return {};
}

place_t::place_t(service_context_t& service, std::string address) noexcept
    : service_(service), address_(std::move(address)) {
    ++service_.open_;
    std::lock_guard<std::mutex> lock(service_.mutex_);
    auto found = service_.peers_.find(address_);
    // Only found, not inserted: an insertion could throw out of this noexcept constructor.
    if (found != service_.peers_.end()) {  // reserved by refusal()
        ++found->second.open;
    }
}

std::size_t place_t::release() noexcept {
    // Makes a second release harmless, as when the destructor follows an explicit one or the place
    // was moved from.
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

std::string place_t::move_to(std::string const& address, refusal_kind_t& kind) {
    if (!held_) {
        return {};
    }
    if (address == address_) {
        // Counted there already, as the balancer's: held to the cap all the
        // same, as a client.
        std::lock_guard<std::mutex> lock(service_.mutex_);
        return service_.peer_refusal(address, kind, true, 1);
    }
    // Copied before any count changes, so that running out of memory leaves the counts and
    // address_ in agreement.
    std::string moved = address;
    {
        std::lock_guard<std::mutex> lock(service_.mutex_);
        std::string refusal = service_.peer_refusal(moved, kind, true, 0);
        if (!refusal.empty()) {
            return refusal;
        }
        // Looked up only now, since peer_refusal() may insert, and a rehash would invalidate an
        // earlier iterator.
        auto const old = service_.peers_.find(address_);
        if (old != service_.peers_.end() && old->second.open > 0) {
            --old->second.open;
        }
        ++service_.peers_[moved].open;  // reserved by peer_refusal
    }
    address_.swap(moved);
    return {};
}

void service_context_t::log_suppressed() noexcept {
    // Gathered under the lock and logged after it, so the sink does not run with mutex_ held.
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
    for (auto const& entry : counts) {
        log(log_level_t::info, [&entry] {
            return std::to_string(entry.second) + " lines about " + entry.first +
                   " not logged (similar lines not logged at a bounded rate)";
        });
    }
}

}  // namespace encwire::server_detail
