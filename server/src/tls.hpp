#pragma once

// TLS for the connections: the context new handshakes take (replaced whole
// by a reload, so that connections open keep theirs), the check of client
// certificates against the allow-list, and a connection's byte stream, TCP
// as it is or TLS over it, behind one interface for the session.

#include <encwire/server.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>

#include <array>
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

namespace encwire::server_detail {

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
    stream_t(tcp::socket socket, std::shared_ptr<asio::ssl::context> context);
    stream_t(stream_t&& other) noexcept = default;
    stream_t& operator=(stream_t&& other) noexcept = default;
    stream_t(stream_t const&) = delete;
    stream_t& operator=(stream_t const&) = delete;
    ~stream_t();

    bool is_tls() const noexcept { return ssl_ != nullptr; }
    executor_type get_executor() { return socket_.get_executor(); }
    int native_handle() { return socket_.native_handle(); }
    void non_blocking(bool on) { socket_.non_blocking(on); }
    void close(std::error_code& error) { socket_.close(error); }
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
    void drop_tls() noexcept { ssl_.reset(); }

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
        socket_.async_wait(wanted == 1 ? tcp::socket::wait_read : tcp::socket::wait_write,
                           [this, what, buffer, handler = std::forward<Handler>(handler)](
                               std::error_code const& failed) mutable {
                               if (failed) {
                                   complete(handler, failed, 0);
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
    std::shared_ptr<asio::ssl::context> context_;  // keeps the SSL's callbacks' data
    std::unique_ptr<ssl_st, ssl_free_t> ssl_;
    std::string refused_subject_;
    // The peer's first bytes, looked at (not taken) before the handshake
    // reads them: a plaintext request is told apart from a TLS record.
    std::array<std::uint8_t, 6> first_bytes_{};
    std::size_t first_size_ = 0;
};

class tls_t {
  public:
    // Loads the files; std::invalid_argument naming the file and OpenSSL's
    // reason when one does not load.
    explicit tls_t(tls_options_t options);

    bool enabled() const noexcept { return !options_.certificate_chain.empty(); }
    // A connection's stream, over TLS when it is on.
    stream_t wrap(asio::ip::tcp::socket socket) const;
    // Loads the files again; the old context stays when they do not load
    // (std::invalid_argument).
    void reload();

  private:
    tls_options_t const options_;
    mutable std::mutex mutex_;  // guards context_
    std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace encwire::server_detail
