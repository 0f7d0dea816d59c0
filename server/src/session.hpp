#pragma once

// One connection once it has arrived (transport.hpp: a stream whose
// handshake is done, plain or TLS alike): it reads requests, hands them to
// the handler, and writes the replies in request order (a call's reply as
// soon as it is ready, by its id); then closes cleanly. Everything it does runs on its worker's
// thread, except the answers, which come from anywhere and are posted back to it.
//
// Its phases, each with its deadline:
//   reading    a frame must arrive whole within the idle timeout of its
//              first byte (the frame deadline); a peer that neither sends
//              nor takes anything for the idle timeout is closed (the idle
//              deadline); each request has the handler timeout (the
//              handler deadline of the oldest unanswered one);
//   closing    no more reading: the requests read are answered and the
//              replies sent, under the idle and handler deadlines;
//   lingering  the sending side shut, what the peer still sends is
//              discarded until it closes too (the linger deadline).

#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <encwire/protocol.hpp>
#include <vexo/bytes.hpp>
#include <vexo/frame.hpp>

#include "deadline.hpp"
#include "metrics.hpp"
#include "service_context.hpp"
#include "tls.hpp"
#include "transport.hpp"
#include "worker_pool.hpp"

namespace encwire::server_detail {

class session_t;

}  // namespace encwire::server_detail

namespace encwire::detail {

// One request's answer, shared by the connection and the responders.
struct request_slot_t {
    std::weak_ptr<server_detail::session_t> session;
    // The peer ended its side (peer_ended) or the connection is closed.
    std::shared_ptr<std::atomic<int> const> gone;
    // Taken by the first answer, the deadline's included; later ones drop.
    std::atomic<bool> claimed{false};
    vexo::bytes_t reply;  // the reply frame, written by whoever claimed it
    server_detail::outcome_t outcome = server_detail::outcome_t::answered;  // likewise
    // On the connection's thread only:
    bool ready = false;         // reply holds the answer
    bool counted = false;       // among the connection's requests in flight
    bool claimed_here = false;  // claimed on this thread: no other wrote to it
    // Holders of the request's place in max_in_flight: the connection until
    // it is answered, and the handler pool's job until a thread takes it
    // off the queue. The last to let go returns the place.
    std::atomic<int> holders{0};
    server_detail::clock_type::time_point deadline{};
    server_detail::clock_type::time_point read_at{};
    // A call's: its reply goes out by its id as soon as it is ready, not in
    // the connection's order. Set before the handler sees it.
    bool call = false;
    std::uint64_t call_id = 0;
    profile_t profile{};  // for the debug line
    // Its connection: set once, read only on the connection's thread.
    server_detail::session_t* owner = nullptr;
    // The connection's thread while it runs the handler for this request,
    // the oldest one unanswered: an answer made there goes straight into
    // the connection's output (session_t::answer_here).
    std::atomic<std::thread::id> answering_on{};
};

}  // namespace encwire::detail

namespace encwire::server_detail {

using slot_ptr_t = std::shared_ptr<detail::request_slot_t>;

// request_slot_t::gone: the connection is open, its peer has ended its side
// (it may still read the replies, which are sent), or it is closed.
inline constexpr int peer_here = 0;
inline constexpr int peer_ended = 1;
inline constexpr int connection_closed = 2;

// Gives `slot` its reply, unless it has one: from any thread.
void settle(slot_ptr_t const& slot, vexo::bytes_t reply, outcome_t outcome);

// One holder of `slot`'s place lets go of it: from any thread.
void let_go(service_context_t& service, detail::request_slot_t& slot) noexcept;

class session_t final : public connection_t, public std::enable_shared_from_this<session_t> {
  public:
    // Takes the arrived connection's stream and names, and its place last:
    // what throws before leaves the place with `arrived`.
    session_t(arrived_t&& arrived, io_worker_t& worker, service_context_t& service,
              handler_pool_t* pool);

    // On the worker's thread, from here on.
    void start() noexcept;
    // The server stops: answer what was read, send it, close cleanly.
    void drain() noexcept override;
    // Closes at once, whatever fails on the way.
    void close_now(close_kind_t kind, char const* why) noexcept override;
    void close_now(close_kind_t kind, std::string const& why) noexcept {
        close_now(kind, why.c_str());
    }
    // A slot's answer is in.
    void deliver(slot_ptr_t const& slot) noexcept;
    // Claims `slot` and appends the reply `append` writes (which leaves the
    // output as it was when it throws) to the output at once, when `slot`
    // is the oldest request unanswered: on the connection's thread, from
    // the handler it runs. False when it is not the oldest; true when it
    // was answered (now or before).
    template <class Append>
    bool answer_here(detail::request_slot_t& slot, outcome_t outcome, Append&& append);

    bool on_its_thread() const noexcept;
    asio::io_context& context() noexcept { return worker_.context; }

  private:
    enum class phase_t { reading, closing, lingering, closed };

    template <class F>
    void guarded(F&& f) noexcept {
        try {
            f();
        } catch (std::exception const& error) {
            fail(error.what());
        } catch (...) {
            close_now(close_kind_t::error, "failed");
        }
    }
    void fail(char const* what) noexcept;

    std::size_t unsent() const noexcept {
        return out_.size() + being_written_.size() + pending_bytes_;
    }
    // Whether reading must wait: too many unsent replies or requests in
    // flight on this connection.
    bool blocked() const noexcept;
    // Does the next thing there is to do; safe to call at any time.
    void advance();
    void process();
    void dispatch_frames(bool all);
    void dispatch(vexo::byte_view_t frame);
    // Answers a frame that parse_request or parse_call_request refused: a
    // call's refusal by its id, at once; anything else in order.
    void refuse(request_error_t const& error, std::optional<call_request_view_t> const& call);
    // "busy" to the request or call, at once, logged with `why()`.
    template <class Why>
    void answer_busy(std::optional<call_request_view_t> const& call, Why const& why);
    // Hands a request read (a call's, when `call` is set) to the handler.
    void start(session_params_t const& params, std::optional<call_request_view_t> const& call);
    void mark_ready(detail::request_slot_t& slot) noexcept;
    // A slot for the next request: the spare, or a new one.
    slot_ptr_t new_slot();
    // Keeps `slot`, answered, as the spare when nobody else holds it.
    void keep_spare(slot_ptr_t slot) noexcept;
    // Queues a reply made here, at once, in the order of the connection's
    // replies: `append(bytes)` writes it.
    template <class Append>
    void answer_now(Append&& append);
    void flush_ready();
    void read();
    void on_read(std::error_code error, std::size_t n);
    void write();
    void on_write(std::error_code error);
    void begin_closing(close_kind_t kind, std::string why);
    void answer_health();
    void finish_closing();
    void progress() noexcept {
        last_progress_ = clock_type::now();
        probing_ = false;
    }
    void note_kernel_queue() noexcept;
    bool kernel_took() noexcept;
    clock_type::time_point next_deadline() const noexcept;
    void arm();
    void on_time();

    stream_t socket_;
    io_worker_t& worker_;
    service_context_t& service_;
    handler_pool_t* const pool_;  // none: the handler runs here
    std::shared_ptr<peer_names_t const> names_;
    std::shared_ptr<std::atomic<int>> const gone_;
    // Its jobs in the handler pool's queue, answered or not: one answered
    // by its deadline (a call's may be a millisecond, the peer's choice)
    // keeps a place in flight until a thread takes it off; past the
    // connection's cap of them, its requests are answered "busy".
    std::shared_ptr<std::atomic<std::size_t>> const queued_;
    vexo::frame_reader_t reader_;
    std::array<std::uint8_t, 4096> buffer_{};
    vexo::bytes_t out_;               // replies not yet handed to a write
    vexo::bytes_t being_written_;     // the replies being written
    std::deque<slot_ptr_t> pending_;  // requests whose replies are not in out_, in order
    std::vector<slot_ptr_t> calls_;   // calls whose replies are not in out_, in no order
    std::size_t ready_calls_ = 0;     // of calls_, those answered
    slot_ptr_t spare_;                // made new for the next request
    std::size_t pending_bytes_ = 0;   // of the replies ready in pending_
    std::size_t in_flight_ = 0;       // pending_ not yet answered
    std::size_t async_seen_ = 0;      // bytes of the current write seen sent
    std::size_t kernel_queued_ = 0;   // in the kernel's send queue after the last write
    std::size_t lingered_ = 0;
    phase_t phase_ = phase_t::reading;
    std::string close_reason_;
    close_kind_t close_kind_ = close_kind_t::error;
    bool reading_ = false;
    bool write_in_progress_ = false;  // an async write of being_written_ is out
    bool posted_ = false;
    bool exhausted_ = true;  // the reader gave out every whole frame fed
    bool busy_ = false;      // inside dispatch_frames
    bool read_eof_ = false;  // the peer sends no more
    bool refused_ = false;   // the reader refused a frame
    bool probing_ = false;   // the idle deadline moved a little to look at the kernel again
    clock_type::time_point last_progress_{};
    deadline_t frame_deadline_;
    deadline_t linger_deadline_;
    deadline_timer_t timer_;
    place_t place_;  // last: taken once everything above is made
};

}  // namespace encwire::server_detail
