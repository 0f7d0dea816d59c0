#pragma once

// TLS for the connections: the context new handshakes take (replaced whole
// by a reload, so that connections open keep theirs), the check of client
// certificates against the allow-list, and a connection's byte stream, TCP
// as it is or TLS over it, behind one interface for the session.

#include <encwire/server.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace encwire::server_detail {

// A connection's bytes: plain TCP, or TLS over it.
class stream_t {
  public:
    using tcp = asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;

    // Implicit: a plain socket is a stream as it is.
    stream_t(tcp::socket socket)
        : plain_(std::move(socket)) {}  // NOLINT(google-explicit-constructor)
    stream_t(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
        : plain_(socket.get_executor()),
          context_(std::move(context)),
          tls_(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *context_)) {}

    bool is_tls() const noexcept { return tls_ != nullptr; }
    tcp::socket& lowest() noexcept { return tls_ ? tls_->next_layer() : plain_; }
    executor_type get_executor() { return lowest().get_executor(); }
    int native_handle() { return lowest().native_handle(); }
    void non_blocking(bool on) { lowest().non_blocking(on); }
    void close(std::error_code& error) { lowest().close(error); }
    // TCP's: a TLS peer reads end of stream without close_notify, which the
    // frames make safe (a cut reply is a frame cut short, and is seen).
    void shutdown(tcp::socket::shutdown_type what, std::error_code& error) {
        lowest().shutdown(what, error);
    }

    template <class Handler>
    void async_handshake(Handler&& handler) {
        tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler) {
        if (tls_) {
            // A peer that closes without close_notify has closed all the
            // same: the frames tell a cut request from a whole one.
            tls_->async_read_some(buffers, [handler = std::forward<Handler>(handler)](
                                               std::error_code error, std::size_t n) mutable {
                if (error == asio::ssl::error::stream_truncated) {
                    error = asio::error::eof;
                }
                handler(error, n);
            });
        } else {
            plain_.async_read_some(buffers, std::forward<Handler>(handler));
        }
    }
    template <class Buffers, class Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler) {
        if (tls_) {
            tls_->async_write_some(buffers, std::forward<Handler>(handler));
        } else {
            plain_.async_write_some(buffers, std::forward<Handler>(handler));
        }
    }
    // Sends what the socket takes at once; over TLS nothing (would_block):
    // TLS's records go through async writes only.
    template <class Buffers>
    std::size_t write_some(Buffers const& buffers, std::error_code& error) {
        if (tls_) {
            error = asio::error::would_block;
            return 0;
        }
        return plain_.write_some(buffers, error);
    }

    // Why a handshake failed, with the certificate check's reason if it
    // failed there.
    std::string handshake_failure(std::error_code const& error);

  private:
    tcp::socket plain_;  // unused (closed) under TLS
    std::shared_ptr<asio::ssl::context> context_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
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
