#pragma once

// A connection's way in, below its session. From a balancer trusted to send
// one, its PROXY header first, TCP's own bytes (before any TLS), whole
// within the idle timeout: it names the client, the peer of the logs and
// the per-peer cap from then on. Then, over TLS, the handshake, which the
// TLS layer runs within its own deadline (tls_handshake_t). Then the
// connection has arrived: a stream whose handshake is done, whom it
// carries and its place, handed on to be served. A failed handshake is
// closed here, cleanly: the peer reads OpenSSL's alert (and, a plaintext
// client, its refusal) and then end of stream, never a reset.
//
// A plain connection from a source not trusted with a PROXY header has no
// way in to go: it arrives as it is accepted (its stream still refuses a
// PROXY header as its first bytes).

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <vexo/bytes.hpp>

#include "deadline.hpp"
#include "metrics.hpp"
#include "service_context.hpp"
#include "tls.hpp"
#include "worker_pool.hpp"

namespace encwire::server_detail {

// A connection once its way in is over: its stream (TCP, or TLS over it)
// with the handshake done, whom it carries (the client a PROXY header
// named, if one did), and its place among the connections.
struct arrived_t {
    stream_t stream;
    std::shared_ptr<peer_names_t const> names;
    place_t place;
};

// Makes and starts the session of a connection arrived on `worker`, on its
// thread. It moves from `arrived` what it keeps (the place last); what it
// throws closes the connection with the rest.
using arrive_t = std::function<void(arrived_t& arrived, io_worker_t& worker)>;

class transport_t final : public connection_t, public std::enable_shared_from_this<transport_t> {
  public:
    // A `proxied` connection begins with a PROXY header. Counts the
    // connection's place, once everything else is made.
    transport_t(stream_t stream, io_worker_t& worker, service_context_t& service,
                std::shared_ptr<peer_names_t const> const& names, bool proxied, arrive_t arrive);

    // On the worker's thread, from here on.
    void start() noexcept;
    // Nothing is promised on the way in: closed at once (a refusal being
    // sent goes on).
    void drain() noexcept override;
    void close_now(close_kind_t kind, char const* why) noexcept override;
    void close_now(close_kind_t kind, std::string const& why) noexcept {
        close_now(kind, why.c_str());
    }

  private:
    enum class phase_t { proxy_header, handshaking, refusing, arrived, closed };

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

    void read_proxy_header();
    void on_proxy_header(std::error_code const& error, std::size_t n);
    // The client's own stream begins: its TLS handshake, or its frames.
    void begin_stream();
    void on_handshake(std::error_code const& error, bool late);
    // Sends what `out_` holds, shuts the sending side and discards what the
    // peer still sends until it closes or the linger deadline.
    void refuse(std::string why);
    void discard();
    void on_discard(std::error_code const& error, std::size_t n);
    void hand_on();
    void arm();
    void on_time();

    io_worker_t& worker_;
    service_context_t& service_;
    arrive_t const arrive_;
    bool const proxied_;
    phase_t phase_ = phase_t::proxy_header;
    vexo::bytes_t bytes_;  // the PROXY header while it is read; then what is discarded
    vexo::bytes_t out_;    // a refusal, in plaintext
    std::size_t lingered_ = 0;
    std::string close_reason_;
    std::string tls_subject_;  // of a client certificate the handshake refused
    deadline_t deadline_;      // the PROXY header's, then the linger's
    deadline_timer_t timer_;
    tls_handshake_t handshake_;
    arrived_t arrived_;  // last: its place counted once everything above is made
};

}  // namespace encwire::server_detail
