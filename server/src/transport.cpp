/*
 * Carries a freshly accepted connection to the point where a session can take it: an optional
 * PROXY header, then the TLS handshake if the stream has one, then the hand-over through arrive_.
 * A connection that fails on the way is closed at once or, after a failed handshake, answered and
 * drained first. phase_ is the state the steps share: completions compare it with the phase they
 * belong to and return when it has moved on, so a late one changes nothing. The worker's
 * connections map holds the object from start() until hand_on() or close_now() erases it, and
 * pending operations hold their own reference.
 */
#include "transport.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <asio/write.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/parse_error.hpp>

#include "limits.hpp"
#include "proxy_header.hpp"

namespace encwire::server_detail {

namespace {

// What a refused connection's discarded bytes are read into, at a time.
constexpr std::size_t discard_chunk = 4096;

}  // namespace

transport_t::transport_t(stream_t stream, io_worker_t& worker, service_context_t& service,
                         std::shared_ptr<peer_names_t const> const& names, bool proxied,
                         arrive_t arrive)
    : worker_(worker),
      service_(service),
      arrive_(std::move(arrive)),
      proxied_(proxied),
      timer_(worker.context),
      handshake_(worker.context),
      arrived_{std::move(stream), names, place_t(service, names->address)} {}

// Needs a shared_ptr owner already, since it registers shared_from_this() with the worker.
void transport_t::start() noexcept {
    guarded([this] {
        worker_.connections.emplace(this, shared_from_this());
        // OpenSSL runs on the socket itself, and must never block the worker.
        arrived_.stream.non_blocking(true);
        // Set before the draining check, because drain() acts only in these two phases. A plain
        // stream without a header passes through handshaking too, until begin_stream() hands it
        // on.
        phase_ = proxied_ ? phase_t::proxy_header : phase_t::handshaking;
        if (worker_.draining) {
            return drain();
        }
        if (!proxied_) {
            return begin_stream();
        }
        // Set once for the whole header: the second read does not renew it, so a sender cannot
        // gain time by splitting the header.
        deadline_.set(clock_type::now() + service_.limits.idle_timeout);
        read_proxy_header();
        arm();
    });
}

// The fixed part first, then the rest its length gives: never a byte past
// the header, which may be the client's TLS handshake.
void transport_t::read_proxy_header() {
    // Runs once or twice. At first bytes_ is empty and the prefix is wanted; the second time it
    // holds the prefix, which tells the full size. For a header 12 bytes longer than the prefix,
    // the second read appends exactly 12.
    std::size_t const have = bytes_.size();
    std::size_t const want =
        have < proxy_prefix_size ? proxy_prefix_size : proxy_header_size({bytes_.data(), have});
    bytes_.resize(want);
    arrived_.stream.async_read_plain(
        asio::buffer(bytes_.data() + have, want - have),
        [self = shared_from_this()](std::error_code error, std::size_t n) {
            self->guarded([&] { self->on_proxy_header(error, n); });
        });
}

void transport_t::on_proxy_header(std::error_code const& error, std::size_t n) {
    if (phase_ != phase_t::proxy_header) {
        return;
    }
    bump(worker_.metrics.bytes_received, n);  // this part's bytes: the header comes in two
    // A read cut short ends here too, so a header that arrived in part counts as closed by the
    // peer.
    if (error == asio::error::eof) {
        return close_now(close_kind_t::peer_closed,
                         "the balancer closed it before its PROXY header");
    }
    if (error) {
        return close_now(close_kind_t::error, "receive failed: " + error.message());
    }
    std::optional<vexo::endpoint_t> client;
    try {
        vexo::byte_view_t const header{bytes_.data(), bytes_.size()};
        // True only after the first read, and only if more is to come. A header that is no longer
        // than its prefix is parsed straight away, and after the second read the size no longer
        // equals the prefix.
        if (header.size == proxy_prefix_size && proxy_header_size(header) > proxy_prefix_size) {
            return read_proxy_header();
        }
        client = parse_proxy_header(header);
    } catch (vexo::parse_error_t const& refused) {
        return close_now(close_kind_t::error, std::string("refused: ") + refused.what());
    }
    vexo::bytes_t().swap(bytes_);
    // The header's deadline must not run on into the handshake, which has a timer of its own.
    deadline_.clear();
    timer_.cancel();
    // A reference into arrived_, so the assignment below changes the names that the session and
    // the closing log line get.
    std::shared_ptr<peer_names_t const>& names = arrived_.names;
    if (client) {
        // The balancer's connection carries this client: its lines, its log
        // budget and its per-peer cap are the client's from here on.
        auto named = std::make_shared<peer_names_t>();
        named->peer = vexo::to_string(*client);
        // Cuts at the last colon, since an IPv6 address has colons itself: "host:5000" gives
        // "host".
        named->address = named->peer.substr(0, named->peer.rfind(':'));
        // Copied before names is replaced, for the log lines that name both ends.
        std::string const balancer = names->peer;
        refusal_kind_t kind = refusal_kind_t::cap;
        // An empty result means the place now counts for the client; otherwise it is the reason,
        // and kind says which refusal to count.
        std::string const refusal = arrived_.place.move_to(named->address, kind);
        names = std::move(named);
        log_fields_t fields;
        fields.peer = names->peer;
        if (!refusal.empty()) {
            service_.metrics.refuse(kind);
            fields.event = "refused";
            fields.reason = refusal;
            service_.log_peer(names->address, false, log_level_t::warning, fields, [&] {
                return "refused " + names->peer + " (through " + balancer + "): " + refusal;
            });
            return close_now(close_kind_t::refused, "refused at the per-peer cap");
        }
        fields.event = "opened";
        service_.log_peer(names->address, false, log_level_t::info, fields, [&] {
            return "opened " + names->peer + " through " + balancer + " (" +
                   std::to_string(service_.open()) + " open)";
        });
    } else {
        log_fields_t fields;
        fields.event = "opened";
        fields.peer = names->peer;
        service_.log_peer(names->address, false, log_level_t::info, fields, [&] {
            return "opened " + names->peer + ", the balancer's own (" +
                   std::to_string(service_.open()) + " open)";
        });
    }
    begin_stream();
}

void transport_t::begin_stream() {
    if (!arrived_.stream.is_tls()) {
        return hand_on();
    }
    phase_ = phase_t::handshaking;
    // The handler's reference keeps this object alive, and with it the stream and the timer that
    // the handshake uses by plain reference.
    handshake_.start(arrived_.stream,
                     [self = shared_from_this()](std::error_code const& error, bool late) {
                         self->guarded([&] { self->on_handshake(error, late); });
                     });
}

void transport_t::on_handshake(std::error_code const& error, bool late) {
    if (phase_ != phase_t::handshaking) {
        return;
    }
    if (late) {
        return close_now(close_kind_t::handshake_timeout,
                         "the TLS handshake did not finish within its timeout");
    }
    // The stream's own refusals, such as an untrusted PROXY header, are closed at once: no answer,
    // no lingering.
    if (error.category() == stream_category()) {
        return close_now(close_kind_t::error, "refused: " + error.message());
    }
    if (error) {
        // The order matters: handshake_failure() has to run before refused_subject() has anything
        // to tell, and TLS is dropped before refuse() writes, or the plaintext answer would go
        // through the failed TLS state.
        std::string why = "TLS handshake failed: " + arrived_.stream.handshake_failure(error);
        tls_subject_ = arrived_.stream.refused_subject();
        arrived_.stream.drop_tls();
        if (arrived_.stream.refuse_plaintext(out_)) {
            why += "; a plaintext request, answered that the service expects TLS";
        }
        return refuse(std::move(why));
    }
    hand_on();
}

// OpenSSL's alert is on its way: the peer reads it (and the refusal), then
// end of stream, rather than a reset that would overtake them.
void transport_t::refuse(std::string why) {
    phase_ = phase_t::refusing;
    close_reason_ = std::move(why);
    // One deadline covers both the sending and the discarding; an idle timeout shorter than
    // linger_time wins.
    deadline_.set(clock_type::now() +
                  std::min<clock_type::duration>(linger_time, service_.limits.idle_timeout));
    arm();
    auto const then = [self = shared_from_this()](std::error_code const& error, std::size_t n) {
        self->guarded([&] {
            if (self->phase_ != phase_t::refusing) {
                return;
            }
            bump(self->worker_.metrics.bytes_sent, n);
            if (error) {
                return self->close_now(close_kind_t::error, self->close_reason_);
            }
            std::error_code ignored;
            self->arrived_.stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            self->discard();
        });
    };
    // With nothing to send, goes straight on to the shutdown and the discarding.
    if (out_.empty()) {
        return then(std::error_code(), 0);
    }
    asio::async_write(arrived_.stream, asio::buffer(out_), then);
}

void transport_t::discard() {
    bytes_.resize(discard_chunk);
    arrived_.stream.async_read_some(
        asio::buffer(bytes_), [self = shared_from_this()](std::error_code error, std::size_t n) {
            self->guarded([&] { self->on_discard(error, n); });
        });
}

void transport_t::on_discard(std::error_code const& error, std::size_t n) {
    if (phase_ != phase_t::refusing) {
        return;
    }
    bump(worker_.metrics.bytes_received, n);
    lingered_ += n;
    // End of stream arrives here as an error as well, so this is also the ordinary end, once the
    // peer has read the refusal and closed.
    if (error) {
        return close_now(close_kind_t::error, close_reason_);
    }
    // Checked after adding, so at exactly linger_bytes one more chunk is read: the total stays
    // within linger_bytes + 4096.
    if (lingered_ > linger_bytes) {
        // Enough discarded: the rest waits in the kernel until the deadline.
        return;
    }
    discard();
}

// The session takes the stream, the names and the place; the worker holds
// it from its start on, before it lets go of this.
void transport_t::hand_on() {
    // Set first, so that from here on drain() and late completions leave the connection alone.
    phase_ = phase_t::arrived;
    timer_.cancel();
    handshake_.cancel();
    arrive_(arrived_, worker_);
    std::shared_ptr<transport_t> const self = shared_from_this();  // alive until return
    worker_.connections.erase(this);
    worker_.check_drained();
}

void transport_t::drain() noexcept {
    // A refusal under way is left to finish, as its deadline bounds it; after the hand-over the
    // stream is the session's.
    if (phase_ == phase_t::proxy_header || phase_ == phase_t::handshaking) {
        close_now(close_kind_t::drain, "the service stopped");
    }
}

void transport_t::fail(char const* what) noexcept {
    try {
        close_now(close_kind_t::error, std::string("failed: ") + what);
    } catch (...) {
        close_now(close_kind_t::error, "failed");  // no memory for the text
    }
}

void transport_t::close_now(close_kind_t kind, char const* why) noexcept {
    // The first close wins: later calls neither count nor log again.
    if (phase_ == phase_t::closed) {
        return;
    }
    phase_ = phase_t::closed;
    worker_.metrics.close(kind);
    std::error_code ignored;
    arrived_.stream.close(ignored);
    timer_.cancel();
    handshake_.cancel();
    service_.log_closed(*arrived_.names, why, arrived_.place.release(), tls_subject_);
    // lock() rather than shared_from_this(), which would throw in this noexcept function if no
    // owner were left.
    std::shared_ptr<transport_t> const self = weak_from_this().lock();  // alive until return
    worker_.connections.erase(this);
    worker_.check_drained();
}

void transport_t::arm() {
    if (deadline_.is_set()) {
        timer_.arm(deadline_.at(), shared_from_this(), [this] { guarded([this] { on_time(); }); });
    }
}

void transport_t::on_time() {
    // The deadline may have been moved since the timer was armed: if it fires at 10 s and the
    // deadline is now 12 s, it is armed again for 12 s.
    if (!deadline_.passed(clock_type::now())) {
        return arm();
    }
    switch (phase_) {
        case phase_t::proxy_header:
            return close_now(close_kind_t::frame_timeout,
                             "the PROXY header did not arrive whole within the idle timeout");
        case phase_t::refusing:
            return close_now(close_kind_t::error, close_reason_);
        // Nothing to do: the handshake's own timer reports its lateness, and the other two phases
        // have no deadline here.
        case phase_t::handshaking:
        case phase_t::arrived:
        case phase_t::closed:
            return;
    }
}

}  // namespace encwire::server_detail
