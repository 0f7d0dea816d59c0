#include "session.hpp"

#include <encwire/protocol.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

namespace encwire::server_detail {

namespace {

// Frames a connection handles before the others get their turn.
constexpr std::size_t frame_budget = 64;
// Unsent reply bytes past which a connection is not read.
constexpr std::size_t reply_cap = std::size_t{64} * 1024;
// Output buffers are kept between replies up to this.
constexpr std::size_t kept_capacity = 4096;

// kernel_queued_ after a write that did not measure it.
constexpr std::size_t unmeasured = static_cast<std::size_t>(-1);

constexpr char const* late_text = "the service did not answer in time";
constexpr char const* failed_text = "the service failed to answer";

void release_capacity(vexo::bytes_t& bytes) {
    bytes.clear();
    if (bytes.capacity() > kept_capacity) {
        vexo::bytes_t().swap(bytes);
    }
}

// A slot's reply: a call's by its id, else a plain one.
void append_answer(vexo::bytes_t& out, detail::request_slot_t const& slot,
                   sample_headers_t const& headers) {
    if (slot.call) {
        append_call_reply(out, slot.call_id, headers);
    } else {
        append_reply(out, headers);
    }
}

void append_rejection_of(vexo::bytes_t& out, detail::request_slot_t const& slot,
                         std::string const& text) {
    if (slot.call) {
        append_call_rejection(out, slot.call_id, text);
    } else {
        append_rejection(out, text);
    }
}

// Runs the handler for one request; what it throws becomes a rejection
// without detail, and one line.
void run_handler(service_context_t& service, slot_ptr_t const& slot, session_params_t const& params,
                 peer_names_t const& names) noexcept {
    if (slot->gone->load() == connection_closed || slot->claimed.load()) {
        return;  // nobody to answer, or answered already (its deadline passed in the queue)
    }
    char const* failure = nullptr;
    std::string detail;
    try {
        service.handler(params, responder_t(slot));
        return;
    } catch (std::exception const& error) {
        failure = "the handler failed on a request from ";
        try {
            detail = error.what();
        } catch (...) {
        }
    } catch (...) {
        failure = "the handler failed on a request from ";
        detail = "an exception that is no std::exception";
    }
    log_fields_t fields;
    fields.event = "handler_failed";
    fields.peer = names.peer;
    fields.reason = detail;
    service.log_peer(names.address, true, log_level_t::warning, fields,
                     [&] { return failure + names.peer + ": " + detail; });
    try {
        vexo::bytes_t reply;
        append_rejection_of(reply, *slot, failed_text);
        settle(slot, std::move(reply), outcome_t::failed);
    } catch (...) {
        // No memory for the rejection: the deadline answers it.
    }
}

}  // namespace

void let_go(service_context_t& service, detail::request_slot_t& slot) noexcept {
    if (slot.holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        service.release_in_flight();
    }
}

void settle(slot_ptr_t const& slot, vexo::bytes_t reply, outcome_t outcome) {
    if (!slot || slot->claimed.exchange(true)) {
        return;  // answered before, or past its deadline
    }
    slot->reply = std::move(reply);
    slot->outcome = outcome;
    std::shared_ptr<session_t> session = slot->session.lock();
    if (!session) {
        return;
    }
    if (session->on_its_thread()) {
        session->deliver(slot);
        return;
    }
    asio::io_context& context = session->context();
    asio::post(context, [session = std::move(session), slot] { session->deliver(slot); });
}

session_t::session_t(arrived_t&& arrived, io_worker_t& worker, service_context_t& service,
                     handler_pool_t* pool)
    : socket_(std::move(arrived.stream)),
      worker_(worker),
      service_(service),
      pool_(pool),
      names_(arrived.names),
      gone_(std::make_shared<std::atomic<int>>(peer_here)),
      queued_(std::make_shared<std::atomic<std::size_t>>(0)),
      reader_(request_limit),
      timer_(worker.context),
      place_(std::move(arrived.place)) {}

bool session_t::on_its_thread() const noexcept {
    return worker_.context.get_executor().running_in_this_thread();
}

void session_t::start() noexcept {
    guarded([this] {
        worker_.connections.emplace(this, shared_from_this());
        // Writes are tried at once and must never block the worker.
        socket_.non_blocking(true);
        progress();
        if (worker_.draining) {
            drain();
        } else {
            advance();
        }
        arm();
    });
}

void session_t::drain() noexcept {
    guarded([this] {
        if (phase_ == phase_t::reading) {
            begin_closing(close_kind_t::drain, "the service stopped");
            advance();
            arm();
        }
    });
}

void session_t::fail(char const* what) noexcept {
    try {
        close_now(close_kind_t::error, std::string("failed: ") + what);
    } catch (...) {
        close_now(close_kind_t::error, "failed");  // no memory for the text
    }
}

void session_t::close_now(close_kind_t kind, char const* why) noexcept {
    if (phase_ == phase_t::closed) {
        return;
    }
    phase_ = phase_t::closed;
    worker_.metrics.close(kind);
    gone_->store(connection_closed);
    std::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    auto const drop = [this](auto const& requests) {
        for (auto const& slot : requests) {
            if (slot->counted) {
                slot->counted = false;
                let_go(service_, *slot);
                worker_.metrics.request(outcome_t::dropped);
            }
        }
    };
    drop(pending_);
    drop(calls_);
    in_flight_ = 0;
    pending_.clear();
    calls_.clear();
    ready_calls_ = 0;
    service_.log_closed(*names_, why, place_.release());
    std::shared_ptr<session_t> const self = weak_from_this().lock();  // alive until return
    worker_.connections.erase(this);
    worker_.check_drained();
}

void session_t::deliver(slot_ptr_t const& slot) noexcept {
    if (phase_ == phase_t::closed || slot->ready) {
        return;
    }
    mark_ready(*slot);
    guarded([this] {
        advance();
        arm();
    });
}

void session_t::mark_ready(detail::request_slot_t& slot) noexcept {
    slot.ready = true;
    pending_bytes_ += slot.reply.size();
    if (slot.call) {
        ++ready_calls_;
    }
    if (slot.counted) {
        slot.counted = false;
        --in_flight_;
        let_go(service_, slot);
        auto const took = clock_type::now() - slot.read_at;
        worker_.metrics.request(slot.outcome);
        worker_.metrics.observe(took);
        log_fields_t fields;
        fields.event = "answered";
        fields.peer = names_->peer;
        fields.profile = slot.profile;
        fields.outcome = name_of(slot.outcome);
        fields.latency = std::chrono::duration_cast<std::chrono::microseconds>(took);
        service_.log_peer(names_->address, false, log_level_t::debug, fields, [&] {
            return "answered " + names_->peer + ": profile " +
                   std::to_string(static_cast<int>(slot.profile)) + ", " + name_of(slot.outcome) +
                   " in " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::microseconds>(took).count()) +
                   " us";
        });
    }
}

template <class Append>
void session_t::answer_now(Append&& append) {
    if (pending_.empty()) {
        return append(out_);
    }
    auto slot = std::make_shared<detail::request_slot_t>();
    slot->claimed = true;
    append(slot->reply);
    pending_.push_back(slot);
    mark_ready(*slot);
}

// Answered here, in the order of the connection's replies: never the
// handler's to see, so it is answered with every handler thread busy and
// every place in flight taken.
void session_t::answer_health() {
    bump(worker_.metrics.health_requests);
    health_status_t const status = service_.health.load(std::memory_order_relaxed);
    answer_now([status](vexo::bytes_t& out) { append_health_reply(out, status); });
}

// A connection is held back by its own replies only: the service's cap on
// requests in flight is met by answering "busy", so that a full service
// still reads, and answers, health requests and everyone's requests.
bool session_t::blocked() const noexcept {
    return unsent() >= reply_cap ||
           pending_.size() + calls_.size() >= service_.limits.max_in_flight_per_connection;
}

void session_t::advance() {
    if (busy_ || phase_ == phase_t::closed) {
        return;
    }
    flush_ready();
    write();
    if (phase_ == phase_t::closing) {
        if (!exhausted_) {
            dispatch_frames(true);
            flush_ready();
            write();
        }
        return finish_closing();
    }
    if (phase_ != phase_t::reading) {
        return;
    }
    if (blocked()) {
        frame_deadline_.clear();  // not reading: no frame is on the peer's clock
        return;
    }
    if (exhausted_) {
        return read();
    }
    if (!posted_) {
        // The budget ran out: the others get their turn first.
        posted_ = true;
        asio::post(worker_.context,
                   [self = shared_from_this()] { self->guarded([&] { self->process(); }); });
    }
}

void session_t::process() {
    posted_ = false;
    if (phase_ == phase_t::reading) {
        dispatch_frames(false);
    }
    advance();
    arm();  // a handler deadline may come first now
}

void session_t::dispatch_frames(bool all) {
    struct busy_t {
        bool& busy;
        explicit busy_t(bool& b) : busy(b) { busy = true; }
        ~busy_t() { busy = false; }
    } const busy(busy_);
    std::size_t frames = 0;
    while (!exhausted_ && phase_ != phase_t::closed) {
        if (!all && (frames == frame_budget || blocked())) {
            break;
        }
        std::optional<vexo::byte_view_t> frame;
        try {
            frame = reader_.next();
        } catch (vexo::parse_error_t const& error) {
            exhausted_ = true;
            refused_ = true;
            begin_closing(close_kind_t::oversized_frame, std::string("refused: ") + error.what());
            break;
        }
        if (!frame) {
            exhausted_ = true;
            break;
        }
        frame_deadline_.clear();  // that frame came whole
        dispatch(*frame);
        flush_ready();  // answered at once: no longer in flight
        ++frames;
    }
}

void session_t::dispatch(vexo::byte_view_t frame) {
    if (is_health_request(frame)) {
        return answer_health();
    }
    std::optional<call_request_view_t> call;
    vexo::byte_view_t request = frame;
    if (is_call_request(frame)) {
        try {
            call = parse_call_request(frame);
        } catch (request_error_t const& error) {
            return refuse(error, std::nullopt);  // no call to answer by its id
        }
        request = call->request;
    }
    session_params_t params;
    try {
        params = parse_request(request);
    } catch (request_error_t const& error) {
        return refuse(error, call);
    }
    // Jobs of this connection answered by their deadline still wait in the
    // handler pool's queue, each holding a place of the service's: past the
    // connection's share of them, it is told at once, as a full service
    // tells everyone, so that a peer's choice of deadline gets it no more
    // places than its cap and it is never left unread for them.
    std::size_t const queued = queued_->load(std::memory_order_acquire);
    if (queued >= service_.limits.max_in_flight_per_connection) {
        return answer_busy(call, [&] {
            return std::to_string(queued) + " of its requests wait for a handler thread";
        });
    }
    if (!service_.try_acquire_in_flight()) {
        // Full: told at once, so that the peer may go elsewhere, rather
        // than kept waiting behind the others' requests.
        return answer_busy(call, [&] {
            return std::to_string(service_.limits.max_in_flight) + " requests in flight";
        });
    }
    start(params, call);
}

template <class Why>
void session_t::answer_busy(std::optional<call_request_view_t> const& call, Why const& why) {
    worker_.metrics.request(outcome_t::busy);
    if (call) {
        append_call_busy(out_, call->call_id);
    } else {
        answer_now([](vexo::bytes_t& out) { append_busy(out); });
    }
    log_fields_t fields;
    fields.event = "busy";
    fields.peer = names_->peer;
    fields.outcome = "busy";
    service_.log_peer(names_->address, true, log_level_t::warning, fields, [&] {
        return "busy: answered a request from " + names_->peer + " with no handler (" + why() + ")";
    });
}

void session_t::refuse(request_error_t const& error,
                       std::optional<call_request_view_t> const& call) {
    std::string const text = error.what();
    switch (error.status()) {
        case reply_status_t::malformed:
            worker_.metrics.request(outcome_t::malformed);
            break;
        case reply_status_t::version_not_supported:
            worker_.metrics.request(outcome_t::version_not_supported);
            break;
        default:
            worker_.metrics.request(outcome_t::rejected);
            break;
    }
    if (call) {
        append_call_refusal(out_, call->call_id, error);
    } else {
        answer_now([&error](vexo::bytes_t& out) { append_refusal(out, error); });
    }
    log_fields_t fields;
    fields.event = "rejected";
    fields.peer = names_->peer;
    fields.reason = text;
    service_.log_peer(names_->address, true, log_level_t::warning, fields,
                      [&] { return "rejected a message from " + names_->peer + ": " + text; });
}

void session_t::start(session_params_t const& params,
                      std::optional<call_request_view_t> const& call) {
    slot_ptr_t slot;
    try {
        slot = new_slot();
        (call ? calls_.push_back(slot) : pending_.push_back(slot));
    } catch (...) {
        service_.release_in_flight();
        throw;
    }
    slot->read_at = clock_type::now();
    auto bound = service_.limits.handler_timeout;
    if (call && call->deadline_ms > 0) {
        bound = std::min<std::chrono::milliseconds>(bound,
                                                    std::chrono::milliseconds(call->deadline_ms));
    }
    slot->deadline = slot->read_at + bound;
    slot->call = call.has_value();
    slot->call_id = call ? call->call_id : 0;
    slot->profile = params.profile;
    slot->holders.store(pool_ == nullptr ? 1 : 2, std::memory_order_relaxed);
    slot->counted = true;
    ++in_flight_;
    if (pool_ == nullptr) {
        // An answer made here goes straight to the output: a call's at any
        // time, a request's when it is the oldest.
        bool const here = call || pending_.size() == 1;
        if (here) {
            slot->answering_on.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        run_handler(service_, slot, params, *names_);
        if (here) {
            slot->answering_on.store(std::thread::id(), std::memory_order_relaxed);
        }
        return;
    }
    queued_->fetch_add(1, std::memory_order_acq_rel);
    try {
        pool_->post(
            [&service = service_, slot, params, names = names_, queued = queued_](bool run) {
                // Off the queue: the place is the connection's alone now, so
                // that a request answered by its deadline while waiting here
                // keeps its place, and the queue stays within the cap.
                let_go(service, *slot);
                queued->fetch_sub(1, std::memory_order_acq_rel);
                if (run) {
                    run_handler(service, slot, params, *names);
                }
            });
    } catch (...) {
        queued_->fetch_sub(1, std::memory_order_acq_rel);
        let_go(service_, *slot);  // never queued
        throw;
    }
}

void session_t::flush_ready() {
    while (!pending_.empty() && pending_.front()->ready) {
        slot_ptr_t slot = std::move(pending_.front());
        pending_.pop_front();
        out_.insert(out_.end(), slot->reply.begin(), slot->reply.end());
        pending_bytes_ -= slot->reply.size();
        keep_spare(std::move(slot));
    }
    // Calls in the order they were answered, whatever is still pending.
    for (std::size_t i = 0; ready_calls_ > 0 && i < calls_.size();) {
        if (!calls_[i]->ready) {
            ++i;
            continue;
        }
        slot_ptr_t slot = std::move(calls_[i]);
        calls_[i] = std::move(calls_.back());
        calls_.pop_back();
        --ready_calls_;
        out_.insert(out_.end(), slot->reply.begin(), slot->reply.end());
        pending_bytes_ -= slot->reply.size();
        keep_spare(std::move(slot));
    }
}

slot_ptr_t session_t::new_slot() {
    if (spare_) {
        return std::move(spare_);
    }
    auto slot = std::make_shared<detail::request_slot_t>();
    slot->session = weak_from_this();
    slot->gone = gone_;
    slot->owner = this;
    return slot;
}

// Only a slot claimed here: the other threads that held it (copies of its
// responder) read its atomics and wrote nothing else.
void session_t::keep_spare(slot_ptr_t slot) noexcept {
    if (spare_ || !slot->claimed_here || slot.use_count() != 1) {
        return;
    }
    // Ordered after the last of them let go of it.
    std::atomic_thread_fence(std::memory_order_acquire);
    slot->claimed.store(false, std::memory_order_relaxed);
    slot->reply.clear();
    slot->outcome = outcome_t::answered;
    slot->ready = false;
    slot->counted = false;
    slot->claimed_here = false;
    slot->call = false;
    slot->holders.store(0, std::memory_order_relaxed);
    spare_ = std::move(slot);
}

void session_t::read() {
    if (reading_ || phase_ == phase_t::closed || phase_ == phase_t::closing) {
        return;
    }
    if (phase_ == phase_t::reading && reader_.buffered() > 0 && !frame_deadline_.is_set()) {
        // A frame begun: its time runs from its first byte, which came in
        // the read just done.
        frame_deadline_.set(clock_type::now() + service_.limits.idle_timeout);
    }
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](std::error_code error, std::size_t n) {
                                self->guarded([&] { self->on_read(error, n); });
                            });
}

void session_t::on_read(std::error_code error, std::size_t n) {
    reading_ = false;
    switch (phase_) {
        case phase_t::closed:
            return;
        case phase_t::lingering:
            lingered_ += n;
            bump(worker_.metrics.bytes_received, n);
            if (error) {
                return close_now(close_kind_, close_reason_);
            }
            if (lingered_ > linger_bytes) {
                // Enough discarded: the rest waits in the kernel, and the
                // peer's sending with it, until the linger deadline. Closing
                // now would reset the connection under replies not yet taken.
                return;
            }
            return read();
        case phase_t::closing:
            // A read begun before the close: what it brought is answered too.
            if (error) {
                read_eof_ = true;
            } else if (n > 0 && !refused_) {
                bump(worker_.metrics.bytes_received, n);
                progress();
                reader_.feed(buffer_.data(), n);
                exhausted_ = false;
            }
            advance();
            return arm();
        case phase_t::reading:
            break;
    }
    if (error == asio::error::eof) {
        read_eof_ = true;
        // Most peers that end their side have gone; the replies owed are
        // still sent, to one that only half-closed.
        gone_->store(peer_ended);
        begin_closing(close_kind_t::peer_closed, reader_.buffered() > 0
                                                     ? "the client closed it inside a frame"
                                                     : "the client closed it");
        advance();
        return arm();
    }
    if (error == asio::error::connection_reset && reader_.buffered() == 0 && pending_.empty() &&
        calls_.empty() && unsent() == 0 && !write_in_progress_) {
        // Every reply owed was handed to the kernel: a peer that resets
        // after its last reply (HAProxy's checks do) has simply closed.
        return close_now(close_kind_t::peer_closed, "the client closed it after its replies");
    }
    if (error.category() == stream_category()) {
        return close_now(close_kind_t::error, "refused: " + error.message());
    }
    if (error) {
        return close_now(close_kind_t::error, "receive failed: " + error.message());
    }
    bump(worker_.metrics.bytes_received, n);
    progress();
    reader_.feed(buffer_.data(), n);
    exhausted_ = false;
    process();
}

// Sends the replies at once where the socket takes them (the common case,
// with no handler to run afterwards); the rest goes out through async_write.
void session_t::write() {
    if (write_in_progress_ || out_.empty() || phase_ == phase_t::closed ||
        phase_ == phase_t::lingering) {
        return;
    }
    std::error_code error;
    std::size_t sent = socket_.write_some(asio::buffer(out_), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        error.clear();
        sent = 0;
    }
    if (error) {
        return close_now(close_kind_t::error, "send failed: " + error.message());
    }
    if (sent > 0) {
        bump(worker_.metrics.bytes_sent, sent);
        progress();
    }
    if (sent == out_.size()) {
        release_capacity(out_);
        // Taken whole at once: the peer keeps up. The queue is looked at
        // only if the idle deadline comes, saving a system call per reply.
        kernel_queued_ = unmeasured;
        return;
    }
    being_written_.assign(out_.begin() + static_cast<std::ptrdiff_t>(sent), out_.end());
    release_capacity(out_);
    write_in_progress_ = true;
    async_seen_ = 0;
    auto self = shared_from_this();
    asio::async_write(
        socket_, asio::buffer(being_written_),
        [self](std::error_code const& failed, std::size_t done) -> std::size_t {
            // Each part the kernel takes is progress: a slow reader is
            // taking its replies.
            if (done > self->async_seen_) {
                bump(self->worker_.metrics.bytes_sent, done - self->async_seen_);
                self->async_seen_ = done;
                self->progress();
                self->note_kernel_queue();
            }
            return failed ? 0 : std::size_t{65536};
        },
        [self](std::error_code failed, std::size_t) {
            self->guarded([&] { self->on_write(failed); });
        });
}

void session_t::on_write(std::error_code error) {
    write_in_progress_ = false;
    if (phase_ == phase_t::closed) {
        return;
    }
    if (error) {
        return close_now(close_kind_t::error, "send failed: " + error.message());
    }
    progress();
    note_kernel_queue();
    release_capacity(being_written_);
    advance();
    arm();
}

void session_t::begin_closing(close_kind_t kind, std::string why) {
    if (phase_ != phase_t::reading) {
        return;
    }
    phase_ = phase_t::closing;
    close_kind_ = kind;
    close_reason_ = std::move(why);
    frame_deadline_.clear();
}

// Once every request read is answered and sent: shut the sending side, then
// discard what the peer still sends until it closes too.
void session_t::finish_closing() {
    if (phase_ != phase_t::closing || !pending_.empty() || !calls_.empty() || write_in_progress_ ||
        !out_.empty() || !exhausted_) {
        return;
    }
    if (read_eof_) {
        return close_now(close_kind_, close_reason_);  // nothing more comes to discard
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    phase_ = phase_t::lingering;
    linger_deadline_.set(clock_type::now() +
                         std::min<clock_type::duration>(linger_time, service_.limits.idle_timeout));
    arm();
    read();
}

void session_t::note_kernel_queue() noexcept {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) {
        queued = 0;
    }
    kernel_queued_ = static_cast<std::size_t>(queued);
}

// Whether the peer took replies from the kernel's queue since the last
// write or look: less is queued now than then; or, after a write whose
// queue was not measured, whether anything is queued to be taken at all.
bool session_t::kernel_took() noexcept {
    std::size_t const before = kernel_queued_;
    note_kernel_queue();
    return before == unmeasured ? kernel_queued_ > 0 : kernel_queued_ < before;
}

clock_type::time_point session_t::next_deadline() const noexcept {
    auto next = clock_type::time_point::max();
    switch (phase_) {
        case phase_t::closed:
            return next;
        case phase_t::lingering:
            return linger_deadline_.min(next);
        case phase_t::reading:
            next = frame_deadline_.min(next);
            break;
        case phase_t::closing:
            break;
    }
    next = std::min(next, last_progress_ + service_.limits.idle_timeout);
    // The oldest request the handler has not answered: the others come
    // later. One answered and on its way back is not waited for here.
    for (auto const& slot : pending_) {
        if (!slot->ready && !slot->claimed.load()) {
            next = std::min(next, slot->deadline);
            break;
        }
    }
    // Calls have deadlines of their own, in no order.
    for (auto const& slot : calls_) {
        if (!slot->ready && !slot->claimed.load()) {
            next = std::min(next, slot->deadline);
        }
    }
    return next;
}

void session_t::arm() {
    if (phase_ == phase_t::closed) {
        return;
    }
    timer_.arm(next_deadline(), shared_from_this(), [this] { guarded([this] { on_time(); }); });
}

// Every deadline found passed is acted on (closed, answered or moved on), so
// the timer is never armed again for a time that has passed.
void session_t::on_time() {
    auto const now = clock_type::now();
    switch (phase_) {
        case phase_t::closed:
            return;
        case phase_t::lingering:
            if (linger_deadline_.passed(now)) {
                return close_now(close_kind_, close_reason_);
            }
            return arm();
        case phase_t::reading:
            if (frame_deadline_.passed(now)) {
                return close_now(close_kind_t::frame_timeout,
                                 "a frame did not arrive whole within the idle timeout");
            }
            break;
        case phase_t::closing:
            break;
    }
    bool answered = false;
    auto const answer_late = [&](auto const& requests) {
        for (auto const& slot : requests) {
            if (slot->ready || slot->deadline > now || slot->claimed.exchange(true)) {
                continue;
            }
            append_rejection_of(slot->reply, *slot, late_text);
            slot->outcome = outcome_t::timed_out;
            mark_ready(*slot);
            answered = true;
        }
    };
    answer_late(pending_);
    answer_late(calls_);
    auto const idle = service_.limits.idle_timeout;
    if (now >= last_progress_ + idle) {
        if (in_flight_ > 0 || answered) {
            // The service owes the answer, not the peer: a request in
            // flight, or a reply made just now, which the peer has its
            // idle time to take.
            progress();
        } else if (kernel_took()) {
            if (probing_) {
                progress();  // taken across the probe too: the peer reads
            } else {
                // Taken since the last write (or not known); but the kernels
                // move a write's bytes on just after it, whether or not the
                // peer reads. Looked at again shortly: taken again, the peer
                // is reading.
                probing_ = true;
                last_progress_ =
                    now - idle +
                    std::max<clock_type::duration>(idle / 8, std::chrono::milliseconds(1));
            }
        } else {
            return close_now(close_kind_t::idle_timeout,
                             phase_ == phase_t::reading
                                 ? std::string("idle for the idle timeout")
                                 : close_reason_ + "; the peer took nothing");
        }
    }
    if (answered) {
        advance();
    }
    arm();
}

template <class Append>
bool session_t::answer_here(detail::request_slot_t& slot, outcome_t outcome, Append&& append) {
    if (!slot.call && (pending_.size() != 1 || pending_.front().get() != &slot)) {
        return false;
    }
    std::size_t const before = out_.size();
    append(out_);
    if (slot.claimed.exchange(true)) {
        out_.resize(before);  // answered before, from another thread
        return true;
    }
    slot.claimed_here = true;
    slot.outcome = outcome;
    mark_ready(slot);
    return true;
}

namespace {

// Answers the request of `slot` with the reply `append` writes: from the
// handler on the connection's own thread, straight into its output, with
// no buffer of its own; else through settle().
template <class Append>
void answer_with(slot_ptr_t const& slot, outcome_t outcome, Append&& append) {
    if (slot->answering_on.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
        slot->owner->answer_here(*slot, outcome, append)) {
        return;
    }
    vexo::bytes_t reply;
    append(reply);
    settle(slot, std::move(reply), outcome);
}

}  // namespace

}  // namespace encwire::server_detail

namespace encwire {

void responder_t::answer(sample_headers_t const& headers) const {
    if (!slot_ || slot_->claimed.load()) {
        return;
    }
    server_detail::answer_with(slot_, server_detail::outcome_t::answered,
                               [this, &headers](vexo::bytes_t& out) {
                                   server_detail::append_answer(out, *slot_, headers);
                               });
}

void responder_t::reject(std::string const& text) const {
    if (!slot_ || slot_->claimed.load()) {
        return;
    }
    server_detail::answer_with(slot_, server_detail::outcome_t::rejected,
                               [this, &text](vexo::bytes_t& out) {
                                   server_detail::append_rejection_of(out, *slot_, text);
                               });
}

std::chrono::steady_clock::time_point responder_t::deadline() const noexcept {
    return slot_ ? slot_->deadline : std::chrono::steady_clock::time_point();
}

bool responder_t::peer_gone() const noexcept {
    return !slot_ || !slot_->gone || slot_->gone->load() != server_detail::peer_here;
}

}  // namespace encwire
