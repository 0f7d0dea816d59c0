#include <encwire/tls_client.hpp>

#include "openssl_policy.hpp"

#include <arpa/inet.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <encwire/client.hpp>
#include <vexo/frame.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>
#include "retry_loop.hpp"

namespace encwire {

namespace {

using clock_type = std::chrono::steady_clock;
using deadline_t = std::optional<clock_type::time_point>;

std::string openssl_reason() {
    return tls_detail::openssl_reason(tls_detail::queued_error_t::last);
}

// A descriptor, closed with its owner.
class descriptor_t {
  public:
    descriptor_t() noexcept = default;
    explicit descriptor_t(int fd) noexcept : fd_(fd) {}
    descriptor_t(descriptor_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor_t& operator=(descriptor_t&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    descriptor_t(descriptor_t const&) = delete;
    descriptor_t& operator=(descriptor_t const&) = delete;
    ~descriptor_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

struct ctx_free_t {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct ssl_free_t {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

vexo::network_error_t timed_out(std::string const& what) {
    return {std::make_error_code(std::errc::timed_out), what};
}

// Waits until `fd` is ready for `events`, or raises at the deadline.
void wait_for(int fd, short events, deadline_t deadline, std::string const& what) {
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_type::now());
            if (left.count() <= 0) {
                throw timed_out(what);
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd entry{fd, events, 0};
        int const ready = ::poll(&entry, 1, wait_ms);
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw vexo::network_error_t(std::error_code(errno, std::generic_category()), what);
        }
    }
}

descriptor_t connect_to(vexo::endpoint_t const& to, deadline_t deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto const& bytes = to.address();
    if (to.family() == vexo::endpoint_t::family_t::ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(to.port());
        address.sin6_scope_id = to.scope_id();
        std::memcpy(&address.sin6_addr, bytes.data(), 16);
        std::memcpy(&storage, &address, sizeof address);
        length = sizeof address;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to.port());
        std::memcpy(&address.sin_addr, bytes.data(), 4);
        std::memcpy(&storage, &address, sizeof address);
        length = sizeof address;
    }
    std::string const what = "encwire: cannot connect to " + vexo::to_string(to);
    descriptor_t socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        throw vexo::network_error_t(std::error_code(errno, std::generic_category()), what);
    }
    int const on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) {
            throw vexo::network_error_t(std::error_code(errno, std::generic_category()), what);
        }
        wait_for(socket.get(), POLLOUT, deadline, what);
        int failure = 0;
        socklen_t size = sizeof failure;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &size);
        if (failure != 0) {
            throw vexo::network_error_t(std::error_code(failure, std::generic_category()), what);
        }
    }
    return socket;
}

// Appends each key line to SSLKEYLOGFILE's descriptor, which the context
// holds as its app data.
void write_key_line(SSL const* ssl, char const* line) {
    auto const* fd = static_cast<int const*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
    if (fd == nullptr || *fd < 0) {
        return;
    }
    std::string text = line;
    text += '\n';
    // One write, appended whole; a failure loses a line for the capture only.
    [[maybe_unused]] ssize_t const written = ::write(*fd, text.data(), text.size());
}

bool is_address(std::string const& host) {
    std::array<unsigned char, 16> ignored{};
    return ::inet_pton(AF_INET, host.c_str(), ignored.data()) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), ignored.data()) == 1;
}

// A text for the failure of a TLS call that gave `code`.
std::string failure_text(SSL* ssl, int code) {
    std::string text = openssl_reason();
    long const verified = SSL_get_verify_result(ssl);
    if (code == SSL_ERROR_SSL && verified != X509_V_OK) {
        text += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    return text;
}

std::string inner(char const* what) {
    std::string text = what;
    std::string const prefix = "encwire: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

tls_error_t::tls_error_t(std::string const& what)
    : vexo::network_error_t(std::make_error_code(std::errc::protocol_error), what) {}

tls_error_t::~tls_error_t() = default;

// The TLS context, the connection it makes to the service, and how requests
// to it are retried.
struct tls_client_t::channel_t {
    std::string server_name;
    std::vector<vexo::endpoint_t> candidates;
    vexo::endpoint_t peer;
    std::chrono::milliseconds timeout{0};
    retry_policy_t policy;
    std::uint64_t seeds = 0;  // where each request's backoff_t takes its seed
    unsigned int last_attempts = 0;
    // The last handshake ended by a close, not refused: worth another try.
    bool handshake_cut = false;
    int keylog = -1;  // SSLKEYLOGFILE, or -1; the context points at it
    std::unique_ptr<SSL_CTX, ctx_free_t> context;
    descriptor_t socket;
    std::unique_ptr<SSL, ssl_free_t> ssl;
    bool broken = false;  // a fatal TLS error: no close_notify then
    vexo::frame_reader_t reader{reply_limit};
    std::array<std::uint8_t, std::size_t{16} * 1024> buffer{};

    channel_t() = default;
    channel_t(channel_t const&) = delete;
    channel_t& operator=(channel_t const&) = delete;
    ~channel_t() {
        close();
        if (keylog >= 0) {
            ::close(keylog);
        }
    }

    void close() noexcept {
        if (ssl && !broken && SSL_is_init_finished(ssl.get()) == 1) {
            SSL_shutdown(ssl.get());  // close_notify, not waited for: the socket closes next
        }
        broken = false;
        ERR_clear_error();
        ssl.reset();
        socket = descriptor_t();
        reader = vexo::frame_reader_t(reply_limit);
    }

    void load(tls_client_options_t const& options) {
        context.reset(SSL_CTX_new(TLS_client_method()));
        if (!context) {
            throw tls_error_t("encwire: no TLS context: " + openssl_reason());
        }
        SSL_CTX* raw = context.get();
        if (!tls_detail::apply_policy(raw)) {
            throw tls_error_t("encwire: TLS cipher list: " + openssl_reason());
        }
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        if (options.ca_file.empty()) {
            throw tls_error_t("encwire: TLS needs a CA file to trust");
        }
        if (SSL_CTX_load_verify_locations(raw, options.ca_file.c_str(), nullptr) != 1) {
            throw tls_error_t("encwire: TLS CA file " + options.ca_file + ": " + openssl_reason());
        }
        if (options.certificate_chain.empty() != options.private_key.empty()) {
            throw tls_error_t(
                "encwire: a TLS client certificate needs its key, and a key its "
                "certificate");
        }
        if (!options.certificate_chain.empty()) {
            if (SSL_CTX_use_certificate_chain_file(raw, options.certificate_chain.c_str()) != 1) {
                throw tls_error_t("encwire: TLS certificate chain " + options.certificate_chain +
                                  ": " + openssl_reason());
            }
            if (SSL_CTX_use_PrivateKey_file(raw, options.private_key.c_str(), SSL_FILETYPE_PEM) !=
                    1 ||
                SSL_CTX_check_private_key(raw) != 1) {
                throw tls_error_t("encwire: TLS private key " + options.private_key + ": " +
                                  openssl_reason());
            }
        }
        char const* const keylog_file = std::getenv("SSLKEYLOGFILE");
        if (keylog_file != nullptr && *keylog_file != '\0') {
            keylog = ::open(keylog_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (keylog >= 0) {
                SSL_CTX_set_ex_data(raw, 0, &keylog);
                SSL_CTX_set_keylog_callback(raw, write_key_line);
            }
        }
    }

    // Calls `step` until it succeeds, waiting on the socket as TLS asks.
    template <class F>
    int run(F&& step, deadline_t deadline, std::string const& what) {
        for (;;) {
            ERR_clear_error();
            int const result = step();
            if (result > 0) {
                return result;
            }
            int const code = SSL_get_error(ssl.get(), result);
            if (code == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            // Until it succeeds, a failure here leaves the connection unfit
            // for even a close_notify.
            broken = true;
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                wait_for(socket.get(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                         what + ": timed out");
                broken = false;
                continue;
            }
            if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                int const error = result == 0 || errno == 0 ? ECONNRESET : errno;
                throw vexo::network_error_t(std::error_code(error, std::generic_category()), what);
            }
            throw tls_error_t(what + ": " + failure_text(ssl.get(), code));
        }
    }

    void connect_to_peer(vexo::endpoint_t const& to, deadline_t deadline) {
        close();
        handshake_cut = false;
        socket = connect_to(to, deadline);
        ssl.reset(SSL_new(context.get()));
        if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
            throw tls_error_t("encwire: no TLS connection: " + openssl_reason());
        }
        if (is_address(server_name)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name.c_str());
        } else {
            // SSL_set_tlsext_host_name, without its macro's C cast.
            SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(server_name.c_str()));
            SSL_set1_host(ssl.get(), server_name.c_str());
        }
        std::string const what = "encwire: TLS handshake with " + vexo::to_string(to);
        if (run([&] { return SSL_connect(ssl.get()); }, deadline, what) == 0) {
            handshake_cut = true;
            throw tls_error_t(what + ": the service closed the connection");
        }
        peer = to;
    }

    void send_all(std::uint8_t const* data, std::size_t size, deadline_t deadline) {
        std::string const what = "encwire: send to " + vexo::to_string(peer);
        run([&] { return SSL_write(ssl.get(), data, static_cast<int>(size)); }, deadline, what);
    }

    // The next frame, or nothing at a close between frames.
    std::optional<vexo::bytes_t> receive_frame(deadline_t deadline) {
        std::string const what = "encwire: receive from " + vexo::to_string(peer);
        for (;;) {
            if (auto const frame = reader.next()) {
                vexo::bytes_t copy(frame->begin(), frame->end());
                reader.keep_unread();
                return copy;
            }
            int const n = run(
                [&] { return SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size())); },
                deadline, what);
            if (n == 0) {
                if (reader.buffered() > 0) {
                    throw vexo::network_error_t(vexo::network_errc::peer_closed, what);
                }
                return std::nullopt;
            }
            reader.feed(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Whether a kept connection is open and silent, without waiting: the
    // service has neither closed nor reset it (a restart) nor sent anything
    // unasked. Bytes on the socket may be a session ticket, which TLS
    // consumes and which leaves it quiet, or a close_notify: only a read
    // tells, and the socket never blocks it.
    bool is_quiet() {
        if (reader.buffered() > 0 || SSL_pending(ssl.get()) > 0) {
            return false;
        }
        std::uint8_t byte = 0;
        ssize_t const peeked = ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (peeked == 0) {
            return false;
        }
        ERR_clear_error();
        int const read = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        int const code = read > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), read);
        ERR_clear_error();
        if (code == SSL_ERROR_WANT_READ) {
            return SSL_pending(ssl.get()) == 0;
        }
        // A failure leaves the session unfit for even a close_notify.
        broken = code != SSL_ERROR_NONE && code != SSL_ERROR_ZERO_RETURN;
        return false;
    }

    // As client_t's exchange: after any failure but a whole reply that does
    // not parse, the connection is closed, so that a reply still owed to
    // this request never reaches the next one. `state` tells the retry loop
    // whether the request left, and whether TLS refused it.
    reply_t exchange(std::vector<std::uint8_t>& frame, deadline_t deadline,
                     detail::attempt_state_t& state) {
        if (ssl && !is_quiet()) {
            close();
        }
        if (!ssl) {
            try {
                connect_to_peer(peer, deadline);
            } catch (tls_error_t const&) {
                state.refused = !handshake_cut;
                throw;
            }
        }
        std::optional<vexo::bytes_t> reply;
        try {
            vexo::finish_frame(frame);
            // A send that fails leaves a part of the frame at most, which
            // no service acts on.
            send_all(frame.data(), frame.size(), deadline);
            state.sent = true;
            reply = receive_frame(deadline);
        } catch (tls_error_t const&) {
            close();
            state.refused = true;  // an alert: a client certificate refused
            throw;
        } catch (vexo::parse_error_t const& error) {
            close();
            throw protocol_error_t("encwire: the service's reply: " + inner(error.what()));
        } catch (vexo::network_error_t const& error) {
            close();
            if (error.code() == vexo::network_errc::peer_closed) {
                throw protocol_error_t(
                    "encwire: the service closed the connection inside its reply");
            }
            throw;
        } catch (...) {
            close();
            throw;
        }
        if (!reply) {
            close();
            throw closed_without_reply_error_t(
                "encwire: the service closed the connection without a reply");
        }
        try {
            return parse_reply({reply->data(), reply->size()});
        } catch (vexo::parse_error_t const& error) {
            throw protocol_error_t("encwire: the service's reply: " + inner(error.what()));
        }
    }
};

tls_client_t::tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                           std::chrono::milliseconds timeout)
    : tls_client_t(host_port, options, timeout, retry_policy_t()) {}

tls_client_t::tls_client_t(std::string const& host_port, tls_client_options_t const& options,
                           std::chrono::milliseconds timeout, retry_policy_t const& policy)
    : channel_(std::make_unique<channel_t>()) {
    set_timeout(timeout);
    set_retry_policy(policy);
    vexo::host_port_t const where = vexo::parse_host_port(host_port);
    channel_->server_name = options.server_name.empty() ? where.host : options.server_name;
    channel_->load(options);
    channel_->candidates = vexo::resolve(where);
    if (channel_->candidates.empty()) {
        throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                    "encwire: no endpoint to connect to");
    }
    // Each attempt tries every address in turn within one timeout.
    channel_t& channel = *channel_;
    detail::with_retries(channel.policy, channel.timeout, channel.seeds, channel.last_attempts,
                         repeat_t::unsafe,
                         [&](deadline_t deadline, detail::attempt_state_t& attempt) {
                             for (std::size_t i = 0;; ++i) {
                                 try {
                                     channel.connect_to_peer(channel.candidates[i], deadline);
                                     return;
                                 } catch (tls_error_t const&) {
                                     // The service answered: another address would say the same.
                                     attempt.refused = !channel.handshake_cut;
                                     throw;
                                 } catch (vexo::network_error_t const&) {
                                     channel.peer = channel.candidates[i];
                                     if (i + 1 == channel.candidates.size()) {
                                         throw;
                                     }
                                 }
                             }
                         });
}

tls_client_t::tls_client_t(tls_client_t&& other) noexcept = default;

tls_client_t& tls_client_t::operator=(tls_client_t&& other) noexcept = default;

tls_client_t::~tls_client_t() = default;

vexo::endpoint_t const& tls_client_t::peer() const noexcept {
    return channel_->peer;
}

void tls_client_t::set_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        throw std::invalid_argument("encwire: a timeout of " + std::to_string(timeout.count()) +
                                    " ms is negative; 0 waits forever");
    }
    if (channel_) {
        channel_->timeout = timeout;
    }
}

void tls_client_t::set_retry_policy(retry_policy_t const& policy) {
    detail::check_policy(policy);
    channel_->policy = policy;
    channel_->seeds = detail::first_seed(policy, channel_.get());
}

retry_policy_t const& tls_client_t::retry_policy() const noexcept {
    return channel_->policy;
}

unsigned int tls_client_t::last_attempts() const noexcept {
    return channel_->last_attempts;
}

reply_t tls_client_t::request(session_params_t const& params) {
    return request(params, repeat_t::unsafe);
}

reply_t tls_client_t::request(session_params_t const& params, repeat_t repeat) {
    std::vector<std::uint8_t> frame;
    append_request(frame, params);
    return detail::with_retries(channel_->policy, channel_->timeout, channel_->seeds,
                                channel_->last_attempts, repeat,
                                [&](deadline_t deadline, detail::attempt_state_t& attempt) {
                                    return channel_->exchange(frame, deadline, attempt);
                                });
}

reply_t tls_client_t::request_raw(std::uint8_t const* payload, std::size_t size) {
    return request_raw(payload, size, repeat_t::unsafe);
}

reply_t tls_client_t::request_raw(std::uint8_t const* payload, std::size_t size, repeat_t repeat) {
    std::vector<std::uint8_t> frame;
    frame.reserve(vexo::frame_header_size + size);
    vexo::begin_frame(frame);
    frame.insert(frame.end(), payload, payload + size);
    return detail::with_retries(channel_->policy, channel_->timeout, channel_->seeds,
                                channel_->last_attempts, repeat,
                                [&](deadline_t deadline, detail::attempt_state_t& attempt) {
                                    return channel_->exchange(frame, deadline, attempt);
                                });
}

}  // namespace encwire
