// The TLS stream: a TLS session over a TCP stream of encwire_client's, for
// any client of <encwire/transport.hpp>. OpenSSL reaches the TCP stream
// through a BIO of its own, so that every byte goes through vexo's socket
// layer (non-blocking, and without SIGPIPE), and each step of the session
// (the handshake, a read, a write) says what it waits for as the TCP
// stream's do.

#include <encwire/tls_client.hpp>

#include "openssl_policy.hpp"

#include <arpa/inet.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

namespace encwire {

namespace {

using clock_type = std::chrono::steady_clock;

std::string openssl_reason() {
    return tls_detail::openssl_reason(tls_detail::queued_error_t::last);
}

struct ctx_free_t {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct ssl_free_t {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct bio_method_free_t {
    void operator()(BIO_METHOD* method) const noexcept { BIO_meth_free(method); }
};

// What the streams of one connector share: the context with the files it
// loaded, the BIO method that carries TLS over the TCP stream, the key log,
// the name the service's certificate must carry.
struct tls_setup_t {
    std::unique_ptr<SSL_CTX, ctx_free_t> context;
    std::unique_ptr<BIO_METHOD, bio_method_free_t> bio_method;
    int keylog = -1;  // SSLKEYLOGFILE, or -1; the context points at it
    std::string server_name;
    bool server_name_is_address = false;

    tls_setup_t() = default;
    tls_setup_t(tls_setup_t const&) = delete;
    tls_setup_t& operator=(tls_setup_t const&) = delete;
    ~tls_setup_t() {
        if (keylog >= 0) {
            ::close(keylog);
        }
    }
};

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

int clamped(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

class tls_stream_t final : public stream_t {
  public:
    tls_stream_t(std::shared_ptr<tls_setup_t const> setup, std::unique_ptr<stream_t> tcp,
                 deadline_t deadline)
        : setup_(std::move(setup)), tcp_(std::move(tcp)), deadline_(deadline) {
        ssl_.reset(SSL_new(setup_->context.get()));
        BIO* const bio = BIO_new(setup_->bio_method.get());
        if (!ssl_ || bio == nullptr) {
            BIO_free(bio);
            throw tls_error_t("encwire: no TLS connection: " + openssl_reason());
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_.get(), bio, bio);
        // A write moves what it can, as a TCP stream's does.
        SSL_set_mode(ssl_.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_connect_state(ssl_.get());
        char const* const name = setup_->server_name.c_str();
        if (setup_->server_name_is_address) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name);
        } else {
            // SSL_set_tlsext_host_name, without its macro's C cast.
            SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(name));
            SSL_set1_host(ssl_.get(), name);
        }
    }
    tls_stream_t(tls_stream_t const&) = delete;
    tls_stream_t& operator=(tls_stream_t const&) = delete;
    ~tls_stream_t() override { close(); }

    vexo::endpoint_t const& peer() const noexcept override { return tcp_->peer(); }
    int descriptor() const noexcept override { return tcp_->descriptor(); }
    deadline_t open_deadline() const noexcept override { return deadline_; }

    // The TCP connect, then the handshake, each step as far as it goes
    // without waiting.
    wait_t open_step() override {
        if (open_) {
            return wait_t::nothing;
        }
        char const* const doing = "encwire: TLS handshake with ";
        if (!ssl_) {
            throw_not_connected(doing);
        }
        wait_t const connecting = tcp_->open_step();
        if (connecting != wait_t::nothing) {
            return connecting;
        }
        start_call();
        int const result = SSL_connect(ssl_.get());
        if (result == 1) {
            open_ = true;
            return wait_t::nothing;
        }
        wait_t const wait = wait_or_raise(result, doing);
        if (wait == wait_t::nothing) {
            // Closed, not refused: a service at its cap cuts the handshakes
            // it cannot serve yet.
            broken_ = true;
            throw tls_error_t(
                doing + vexo::to_string(peer()) + ": the service closed the connection", false);
        }
        if (deadline_ && clock_type::now() >= *deadline_) {
            broken_ = true;
            throw vexo::network_error_t(std::make_error_code(std::errc::timed_out),
                                        doing + vexo::to_string(peer()));
        }
        return wait;
    }

    stream_io_t read_some(std::uint8_t* data, std::size_t size) override {
        char const* const doing = "encwire: receive from ";
        check_open(doing);
        start_call();
        int const got = SSL_read(ssl_.get(), data, clamped(size));
        if (got > 0) {
            return {static_cast<std::size_t>(got), wait_t::nothing};
        }
        return {0, wait_or_raise(got, doing)};  // waits, or the end of the stream
    }

    stream_io_t write_some(std::uint8_t const* data, std::size_t size) override {
        char const* const doing = "encwire: send to ";
        check_open(doing);
        start_call();
        int const sent = SSL_write(ssl_.get(), data, clamped(size));
        if (sent > 0) {
            writing_ = false;
            return {static_cast<std::size_t>(sent), wait_t::nothing};
        }
        wait_t const wait = wait_or_raise(sent, doing);
        if (wait == wait_t::nothing) {
            broken_ = true;
            throw vexo::network_error_t(std::make_error_code(std::errc::broken_pipe),
                                        doing + vexo::to_string(peer()));
        }
        // Until it goes, the session holds a record in part: it can take
        // no close_notify.
        writing_ = true;
        return {0, wait};
    }

    // Bytes on the socket may be a session ticket, which TLS consumes and
    // which leaves the stream quiet, or a close_notify: only a read tells,
    // and it never waits.
    bool is_quiet() override {
        if (!open_ || broken_ || spoiled_ || SSL_pending(ssl_.get()) > 0) {
            return false;
        }
        if (tcp_->is_quiet()) {
            return true;
        }
        start_call();
        std::uint8_t byte = 0;
        int const got = SSL_read(ssl_.get(), &byte, 1);
        int const code = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), got);
        ERR_clear_error();
        failure_ = nullptr;
        if (code == SSL_ERROR_WANT_READ && SSL_pending(ssl_.get()) == 0) {
            return true;
        }
        // Data unasked, read now and lost, or a close: never quiet again.
        spoiled_ = true;
        broken_ = code != SSL_ERROR_NONE && code != SSL_ERROR_ZERO_RETURN;
        return false;
    }

    void close() noexcept override {
        if (ssl_ && open_ && !broken_ && !writing_) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());  // close_notify, not waited for: the socket closes next
        }
        ERR_clear_error();
        failure_ = nullptr;
        ssl_.reset();
        tcp_->close();
        open_ = false;
    }

    // The BIO under the session: the TCP stream's steps. A failure there
    // cannot cross OpenSSL's frames; it is kept for the call that follows.
    static int bio_read(BIO* bio, char* data, int size) {
        auto& self = *static_cast<tls_stream_t*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        try {
            stream_io_t const io = self.tcp_->read_some(reinterpret_cast<std::uint8_t*>(data),
                                                        static_cast<std::size_t>(size));
            if (io.size > 0) {
                return static_cast<int>(io.size);
            }
            if (io.wait == wait_t::nothing) {
                self.end_ = true;
                return 0;
            }
            set_retry(bio, io.wait);
        } catch (...) {
            self.failure_ = std::current_exception();
        }
        return -1;
    }

    static int bio_write(BIO* bio, char const* data, int size) {
        auto& self = *static_cast<tls_stream_t*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        try {
            stream_io_t const io = self.tcp_->write_some(
                reinterpret_cast<std::uint8_t const*>(data), static_cast<std::size_t>(size));
            if (io.size > 0) {
                return static_cast<int>(io.size);
            }
            set_retry(bio, io.wait);
        } catch (...) {
            self.failure_ = std::current_exception();
        }
        return -1;
    }

    static long bio_ctrl(BIO* bio, int command, long, void*) {
        auto const& self = *static_cast<tls_stream_t const*>(BIO_get_data(bio));
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;  // nothing is held here
            case BIO_CTRL_EOF:
                // A close without close_notify reads as the end of the
                // stream (the policy's SSL_OP_IGNORE_UNEXPECTED_EOF) once
                // the BIO says it met the end.
                return self.end_ ? 1 : 0;
            default:
                return 0;
        }
    }

  private:
    static void set_retry(BIO* bio, wait_t wait) {
        if (wait == wait_t::writable) {
            BIO_set_retry_write(bio);
        } else {
            BIO_set_retry_read(bio);
        }
    }

    void start_call() {
        ERR_clear_error();
        failure_ = nullptr;
    }

    [[noreturn]] void throw_not_connected(char const* doing) const {
        throw vexo::network_error_t(std::make_error_code(std::errc::not_connected),
                                    std::string(doing) + vexo::to_string(peer()));
    }

    void check_open(char const* doing) const {
        if (!open_ || !ssl_) {
            throw_not_connected(doing);
        }
    }

    // A text for a TLS call that failed with `code`: OpenSSL's reason, and
    // the certificate's fault when it did not verify.
    std::string failure_text(int code) const {
        std::string text = openssl_reason();
        long const verified = SSL_get_verify_result(ssl_.get());
        if (code == SSL_ERROR_SSL && verified != X509_V_OK) {
            text += std::string(": ") + X509_verify_cert_error_string(verified);
        }
        return text;
    }

    // What a TLS call that gave `result` waits for (nothing: the peer
    // closed the session), or its failure raised: the TCP stream's, as a
    // vexo::network_error_t; TLS's own, as tls_error_t (refused).
    wait_t wait_or_raise(int result, char const* doing) {
        int const code = SSL_get_error(ssl_.get(), result);
        switch (code) {
            case SSL_ERROR_WANT_READ:
                return wait_t::readable;
            case SSL_ERROR_WANT_WRITE:
                return wait_t::writable;
            case SSL_ERROR_ZERO_RETURN:
                return wait_t::nothing;
            default:
                break;
        }
        // A session that failed can take no close_notify.
        broken_ = true;
        std::string const what = std::string(doing) + vexo::to_string(peer());
        if (std::exception_ptr const failure = std::exchange(failure_, nullptr)) {
            ERR_clear_error();
            try {
                std::rethrow_exception(failure);
            } catch (vexo::network_error_t const& error) {
                throw vexo::network_error_t(error.code(), what);
            }
        }
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            throw vexo::network_error_t(std::make_error_code(std::errc::connection_reset), what);
        }
        throw tls_error_t(what + ": " + failure_text(code));
    }

    std::shared_ptr<tls_setup_t const> setup_;
    std::unique_ptr<stream_t> tcp_;
    deadline_t deadline_;
    std::unique_ptr<SSL, ssl_free_t> ssl_;
    std::exception_ptr failure_;  // the TCP stream's, inside the last TLS call
    bool open_ = false;           // the handshake is done
    bool end_ = false;            // the TCP stream ended
    bool broken_ = false;         // a fatal TLS error: no close_notify then
    bool writing_ = false;        // a write waits to go on
    bool spoiled_ = false;        // is_quiet read something that was not quiet
};

class tls_connector_t final : public connector_t {
  public:
    explicit tls_connector_t(std::shared_ptr<tls_setup_t const> setup)
        : setup_(std::move(setup)), tcp_(tcp_connector()) {}

    std::unique_ptr<stream_t> connect(vexo::endpoint_t const& to,
                                      stream_t::deadline_t deadline) const override {
        return std::make_unique<tls_stream_t>(setup_, tcp_->connect(to, deadline), deadline);
    }

  private:
    std::shared_ptr<tls_setup_t const> setup_;
    std::shared_ptr<connector_t const> tcp_;
};

// The context for `options`: the house policy, the CA to trust, the
// client's certificate, the key log.
void load(tls_setup_t& setup, tls_client_options_t const& options) {
    setup.context.reset(SSL_CTX_new(TLS_client_method()));
    if (!setup.context) {
        throw tls_error_t("encwire: no TLS context: " + openssl_reason());
    }
    SSL_CTX* raw = setup.context.get();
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
            throw tls_error_t("encwire: TLS certificate chain " + options.certificate_chain + ": " +
                              openssl_reason());
        }
        if (SSL_CTX_use_PrivateKey_file(raw, options.private_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(raw) != 1) {
            throw tls_error_t("encwire: TLS private key " + options.private_key + ": " +
                              openssl_reason());
        }
    }
    char const* const keylog_file = std::getenv("SSLKEYLOGFILE");
    if (keylog_file != nullptr && *keylog_file != '\0') {
        setup.keylog = ::open(keylog_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (setup.keylog >= 0) {
            SSL_CTX_set_ex_data(raw, 0, &setup.keylog);
            SSL_CTX_set_keylog_callback(raw, write_key_line);
        }
    }
}

}  // namespace

std::shared_ptr<connector_t const> tls_connector(tls_client_options_t const& options,
                                                 std::string const& host) {
    auto setup = std::make_shared<tls_setup_t>();
    load(*setup, options);
    setup->server_name = options.server_name.empty() ? host : options.server_name;
    setup->server_name_is_address = is_address(setup->server_name);
    setup->bio_method.reset(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "encwire TCP stream"));
    BIO_METHOD* const method = setup->bio_method.get();
    if (method == nullptr || BIO_meth_set_read(method, tls_stream_t::bio_read) != 1 ||
        BIO_meth_set_write(method, tls_stream_t::bio_write) != 1 ||
        BIO_meth_set_ctrl(method, tls_stream_t::bio_ctrl) != 1) {
        throw tls_error_t("encwire: no TLS stream: " + openssl_reason());
    }
    return std::make_shared<tls_connector_t const>(std::move(setup));
}

}  // namespace encwire
