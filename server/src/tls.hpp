#pragma once

// A connection's byte stream, TCP as it is or TLS over it, behind one
// interface for the session; the TLS handshake with its deadline; and the
// context new handshakes take (replaced whole by a reload, so that
// connections open keep theirs), with the check of client certificates
// against the allow-list.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/bytes.hpp>

#include "proxy_header.hpp"

struct bio_method_st;

namespace encwire::server_detail {

// What a stream refuses of its peer's first bytes, as errors of their own.
enum class stream_errc {
    // A PROXY header from a source not trusted to send one.
    untrusted_proxy_header = 1,
};

std::error_category const& stream_category() noexcept;

inline std::error_code make_error_code(stream_errc code) noexcept {
    return {static_cast<int>(code), stream_category()};
}

}  // namespace encwire::server_detail

template <>
struct std::is_error_code_enum<encwire::server_detail::stream_errc> : std::true_type {};

namespace encwire::server_detail {

// TLS as the server's options set it; off while certificate_chain is empty.
struct tls_settings_t {
    std::string certificate_chain;
    std::string private_key;
    std::string client_ca;
    std::vector<std::string> allowed_clients;
    std::chrono::milliseconds handshake_timeout{5000};
};

struct bio_method_free_t {
    void operator()(bio_method_st* method) const noexcept;
};

// What the handshakes of one load of the TLS files take: OpenSSL's context,
// the time a handshake has, and the way records are sent.
struct tls_context_t {
    // std::runtime_error when OpenSSL has no memory for the sender.
    explicit tls_context_t(std::chrono::milliseconds timeout);

    asio::ssl::context ssl;
    std::chrono::milliseconds handshake_timeout;
    // Sends a connection's records as asio sends plain bytes, with
    // MSG_NOSIGNAL: OpenSSL's socket BIO write(2)s, which raises SIGPIPE at
    // a peer that has reset, and so ends a program that keeps SIGPIPE's
    // default at any peer's will.
    std::unique_ptr<bio_method_st, bio_method_free_t> sender;
};

// A connection's bytes: plain TCP, or TLS over it. TLS runs OpenSSL on the
// socket itself (non-blocking, asio waiting for readiness), so that an idle
// connection holds OpenSSL's state and no more: its record buffers are
// released between records (SSL_MODE_RELEASE_BUFFERS), where asio's
// ssl::stream would keep four of 17 KiB each.
class stream_t {
  public:
    using tcp = asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;

    // Implicit: a plain socket is a stream as it is.
    stream_t(tcp::socket socket)
        : socket_(std::move(socket)) {}  // NOLINT(google-explicit-constructor)
    stream_t(tcp::socket socket, std::shared_ptr<tls_context_t> context);
    stream_t(stream_t&& other) noexcept = default;
    // Not assignable: assigning would let go of the old context, which owns
    // the BIO method of the old SSL, before that SSL.
    stream_t& operator=(stream_t&& other) = delete;
    stream_t(stream_t const&) = delete;
    stream_t& operator=(stream_t const&) = delete;
    ~stream_t();

    bool is_tls() const noexcept { return ssl_ != nullptr; }
    // Over TLS, the time its handshake has.
    std::chrono::milliseconds handshake_timeout() const noexcept {
        return context_ ? context_->handshake_timeout : std::chrono::milliseconds::zero();
    }
    executor_type get_executor() { return socket_.get_executor(); }
    int native_handle() { return socket_.native_handle(); }
    void non_blocking(bool on) { socket_.non_blocking(on); }
    void close(std::error_code& error) { socket_.close(error); }

    // A connection from a source not trusted to send a PROXY header: its
    // first bytes, TCP's own (before any TLS), are refused when they begin
    // as one (stream_errc::untrusted_proxy_header), rather than read as a
    // frame's length.
    void refuse_proxy_header() noexcept { refuse_proxy_header_ = true; }
    // TCP's: a TLS peer reads end of stream without close_notify, which the
    // frames make safe (a cut reply is a frame cut short, and is seen).
    void shutdown(tcp::socket::shutdown_type what, std::error_code& error) {
        socket_.shutdown(what, error);
    }

    template <class Handler>
    void async_handshake(Handler&& handler) {
        step(wants_t::handshake, asio::mutable_buffer(), std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler) {
        if (!ssl_ && std::exchange(refuse_proxy_header_, false)) {
            asio::mutable_buffer const first = *asio::buffer_sequence_begin(buffers);
            socket_.async_read_some(first, [first, handler = std::forward<Handler>(handler)](
                                               std::error_code error, std::size_t n) mutable {
                if (!error &&
                    starts_like_proxy_header({static_cast<std::uint8_t const*>(first.data()), n})) {
                    error = stream_errc::untrusted_proxy_header;
                }
                handler(error, n);
            });
            return;
        }
        if (!ssl_) {
            socket_.async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        step(wants_t::read, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)),
             std::forward<Handler>(handler));
    }
    // Reads exactly as many bytes as `buffer` holds from TCP itself, ahead of
    // any TLS: what a balancer sends before the handshake.
    template <class Handler>
    void async_read_plain(asio::mutable_buffer buffer, Handler&& handler) {
        asio::async_read(socket_, buffer, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler) {
        if (!ssl_) {
            socket_.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        asio::const_buffer const first = *asio::buffer_sequence_begin(buffers);
        step(wants_t::write,
             asio::mutable_buffer(const_cast<void*>(first.data()), first.size()),  // only read
             std::forward<Handler>(handler));
    }
    // Sends what the socket takes now; 0 and would_block when it takes
    // nothing (over TLS, the same bytes must then be offered again).
    template <class Buffers>
    std::size_t write_some(Buffers const& buffers, std::error_code& error) {
        if (!ssl_) {
            return socket_.write_some(buffers, error);
        }
        asio::const_buffer const first = *asio::buffer_sequence_begin(buffers);
        std::size_t done = 0;
        int const wanted = attempt(wants_t::write, first.data(), first.size(), done, error);
        if (wanted != 0) {
            error = asio::error::would_block;
        }
        return done;
    }

    // Plain TCP from now on, for discarding what a peer whose handshake
    // failed still sends.
    void drop_tls() noexcept {
        ssl_.reset();
        refuse_proxy_header_ = false;
    }

    // Why a handshake failed, with the certificate check's reason if it
    // failed there, and the subject of a client certificate it refused.
    std::string handshake_failure(std::error_code const& error);
    // That subject (RFC 2253, escaped, capped), once handshake_failure()
    // has told of it; "" for none.
    std::string_view refused_subject() const noexcept { return refused_subject_; }

    // When the peer's first bytes were a request frame of this protocol in
    // plaintext (a client without TLS), appends the refusal, in plaintext,
    // that tells it the service expects TLS, so that it neither retries nor
    // guesses; whether it did.
    bool refuse_plaintext(std::vector<std::uint8_t>& out) const;

  private:
    enum class wants_t { handshake, read, write };
    struct ssl_free_t {
        void operator()(ssl_st* ssl) const noexcept;
    };

    // One try of `what`: 0 when done (`done` bytes, or `error`), else the
    // readiness to wait for (1 reading, 2 writing).
    int attempt(wants_t what, void const* data, std::size_t size, std::size_t& done,
                std::error_code& error) noexcept;

    // Tries `what`, waits for the socket as OpenSSL asks, and completes
    // `handler` from the loop, never from inside the call.
    template <class Handler>
    void step(wants_t what, asio::mutable_buffer buffer, Handler&& handler) {
        std::size_t done = 0;
        std::error_code error;
        int const wanted = attempt(what, buffer.data(), buffer.size(), done, error);
        if (wanted == 0) {
            asio::post(socket_.get_executor(),
                       [handler = std::forward<Handler>(handler), error, done]() mutable {
                           complete(handler, error, done);
                       });
            return;
        }
        socket_.async_wait(
            wanted == 1 ? tcp::socket::wait_read : tcp::socket::wait_write,
            [this, what, buffer,
             handler = std::forward<Handler>(handler)](std::error_code const& failed) mutable {
                if (failed || !socket_.is_open()) {
                    // Closed after the wait ended: its descriptor may be
                    // another connection's by now.
                    complete(handler, failed ? failed : asio::error::operation_aborted, 0);
                } else {
                    step(what, buffer, std::move(handler));
                }
            });
    }
    template <class Handler>
    static void complete(Handler& handler, std::error_code const& error, std::size_t done) {
        if constexpr (std::is_invocable_v<Handler&, std::error_code, std::size_t>) {
            handler(error, done);
        } else {
            handler(error);
        }
    }

    tcp::socket socket_;
    std::shared_ptr<tls_context_t> context_;  // keeps the SSL's callbacks' data
    std::unique_ptr<ssl_st, ssl_free_t> ssl_;
    std::string refused_subject_;
    // The peer's first bytes, looked at (not taken) before the handshake
    // reads them: a plaintext request or a PROXY header is told apart from
    // a TLS record.
    std::array<std::uint8_t, 6> first_bytes_{};
    std::size_t first_size_ = 0;
    bool refuse_proxy_header_ = false;
};

// The server's side of a stream's TLS handshake and its deadline, as one
// operation (as kj's wrapServer owns its timeout): a connection's way in
// holds it while the handshake runs, and its timer goes with it.
class tls_handshake_t {
  public:
    explicit tls_handshake_t(asio::io_context& context) : timer_(context) {}

    // Runs the handshake of `stream` (over TLS), which stays where it is
    // until `done(error, late)` has run: once, from the loop. `late` when
    // the stream's handshake time ran out first: the stream is closed right
    // after. `done` is copied (it holds the owner of both until then).
    template <class Handler>
    void start(stream_t& stream, Handler const& done) {
        timer_.expires_after(stream.handshake_timeout());
        timer_.async_wait([this, &stream, done](std::error_code const& error) mutable {
            if (error || std::exchange(finished_, true)) {
                return;
            }
            done(std::error_code(asio::error::timed_out), true);
            // Its wait ends, and the handshake with it, whatever `done` did.
            std::error_code ignored;
            stream.close(ignored);
        });
        stream.async_handshake([this, done](std::error_code const& error) mutable {
            if (std::exchange(finished_, true)) {
                return;  // its time ran out first
            }
            cancel();
            done(error, false);
        });
    }

    // No deadline any more: the handshake is over, or its connection closed.
    void cancel() noexcept {
        try {
            timer_.cancel();
        } catch (...) {
            // It fires, and finds the handshake over.
        }
    }

  private:
    asio::steady_timer timer_;
    bool finished_ = false;
};

class tls_t {
  public:
    // Loads the files; std::invalid_argument naming the file and OpenSSL's
    // reason when one does not load, or for settings that do not go
    // together.
    explicit tls_t(tls_settings_t settings);

    bool enabled() const noexcept { return !settings_.certificate_chain.empty(); }
    // A connection's stream, over TLS when it is on, with the context of
    // the files as they are now.
    stream_t wrap(asio::ip::tcp::socket socket) const;
    // Loads the files again; the old context stays when they do not load
    // (std::invalid_argument).
    void reload();

  private:
    tls_settings_t const settings_;
    mutable std::mutex mutex_;  // guards context_
    std::shared_ptr<tls_context_t> context_;
};

}  // namespace encwire::server_detail
