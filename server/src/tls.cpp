/*
 * Builds a TLS context from certificate files, runs TLS over non-blocking sockets, and checks
 * client certificates against an allow-list. tls_t validates its settings, makes the context once
 * and hands each new stream_t a shared reference, so reload() can swap in a fresh context while
 * open connections keep theirs. stream_t makes one try at a time at handshake, read or write and
 * tells its caller which readiness to wait for. During the handshake the verify callback may leave
 * the refused subject on the SSL, where handshake_failure() later picks it up for the log text.
 */
#include "tls.hpp"

#include "openssl_policy.hpp"

#include <encwire/protocol.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <asio/ssl/error.hpp>
#include <asio/ssl/verify_context.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace encwire::server_detail {

namespace {

// Reads the first error in the queue, the one nearest the cause. The queue is per thread, so this
// has to run on the thread of the failed call, before other OpenSSL calls disturb it.
std::string openssl_reason() {
    return tls_detail::openssl_reason(tls_detail::queued_error_t::first);
}

// Must directly follow the OpenSSL call that failed, since the reason is taken from the error
// queue as the exception's text is built.
[[noreturn]] void refuse(char const* what, std::string const& file) {
    throw std::invalid_argument("encwire::server_t: " + std::string(what) + " " + file + ": " +
                                openssl_reason());
}

// Copies by length, not up to a NUL: a name holding "a", NUL, "b" stays three bytes long and so
// cannot match an allowed "a".
std::string text_of(ASN1_STRING const* value) {
    auto const* data = ASN1_STRING_get0_data(value);
    return {reinterpret_cast<char const*>(data),
            static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// A refused client's subject is logged up to this many bytes: the peer
// chooses it, and a certificate may carry kilobytes of it.
constexpr std::size_t subject_cap = 256;

// What a plaintext client of this protocol on the TLS port is answered.
constexpr char const* plaintext_text =
    "the service expects TLS on this port; this request came in plaintext";

// The subject as RFC 2253 writes it: the certificate's last attribute
// first ("CN=a,O=b" for -subj /O=b/CN=a), special characters and bytes
// past ASCII escaped.
std::string subject_of(X509_NAME const* subject) {
    // Stays empty when OpenSSL cannot allocate or print. That is harmless to the allow-list,
    // because checked() refuses empty entries.
    std::string text;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253) >= 0) {
            char* data = nullptr;
            long const size = BIO_get_mem_data(bio, &data);
            // The memory belongs to the BIO, so the text is copied before BIO_free.
            text.assign(data, static_cast<std::size_t>(std::max(0L, size)));
        }
        BIO_free(bio);
    }
    return text;
}

// For a log line: every byte outside printable ASCII as \xNN, and at most
// subject_cap bytes, a cut one ending in "...".
std::string escaped_capped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // A printable byte takes one place, any other four: 0xe9 becomes the four characters \xe9.
        std::size_t const width = byte >= 0x20 && byte < 0x7f ? 1 : 4;
        // Tested before anything is appended, so an escape is never cut in half. With 253 bytes
        // written and 0xe9 next, 253 + 4 is past 256, and the result is those 253 bytes and the
        // dots.
        if (out.size() + width > subject_cap) {
            return out + "...";
        }
        if (width == 1) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    return out;
}

// Keeps the subject of the client certificate a verification refused as
// its SSL's app data (freed with the SSL), for the line that tells of it.
void note_refused(X509_STORE_CTX* store) noexcept {
    try {
        auto* const ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        // The peer's own certificate, whichever certificate of the chain failed, so the log names
        // the client and not an issuer.
        X509* const leaf = X509_STORE_CTX_get0_cert(store);
        // The first note stays: overwriting the pointer on a second refusal in the same handshake
        // would leak the earlier string.
        if (ssl == nullptr || leaf == nullptr || SSL_get_app_data(ssl) != nullptr) {
            return;
        }
        auto subject =
            std::make_unique<std::string>(escaped_capped(subject_of(X509_get_subject_name(leaf))));
        // Ownership passes to the SSL here; ssl_free_t deletes the string.
        SSL_set_app_data(ssl, subject.release());
    } catch (...) {
        // No memory: the line goes without the subject.
    }
}

// Every name a client certificate may be allowed by: its subject (RFC
// 2253), its common names, its DNS, URI, e-mail and IP alternative names.
// A name of the others with an '=' in it is left out: it could read as an
// allowed subject ("CN=a,O=b" as a common name), which only the subject
// itself may match.
std::vector<std::string> names_of(X509* cert) {
    std::vector<std::string> names;
    // Used for the names whose text the certificate's holder may have influenced. The subject and
    // the IP addresses are pushed directly: the first is meant to contain '=', the second never
    // can.
    auto const add = [&names](std::string name) {
        if (name.find('=') == std::string::npos) {
            names.push_back(std::move(name));
        }
    };
    X509_NAME const* subject = X509_get_subject_name(cert);
    names.push_back(subject_of(subject));
    // The search resumes after index i, so starting at -1 covers the first entry, and a negative
    // result ends the loop. A subject with two common names yields both.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        add(text_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // Without alternative names the pointer is null; OpenSSL then gives a count of -1, so the loop
    // does not run, and the free below accepts null.
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
        GENERAL_NAME const* name = sk_GENERAL_NAME_value(alternatives, i);
        switch (name->type) {
            case GEN_DNS:
            case GEN_URI:
            case GEN_EMAIL:
                add(text_of(name->d.ia5));
                break;
            case GEN_IPADD: {
                asio::ip::address address;
                std::string const raw = text_of(name->d.ip);
                if (raw.size() == 4) {
                    asio::ip::address_v4::bytes_type bytes{};
                    std::copy(raw.begin(), raw.end(), bytes.begin());
                    names.push_back(asio::ip::address_v4(bytes).to_string());
                } else if (raw.size() == 16) {
                    asio::ip::address_v6::bytes_type bytes{};
                    std::copy(raw.begin(), raw.end(), bytes.begin());
                    names.push_back(asio::ip::address_v6(bytes).to_string());
                }
                break;
            }
            default:
                break;
        }
    }
    GENERAL_NAMES_free(alternatives);
    return names;
}

// One exact, case-sensitive match of any name is enough. It runs inside OpenSSL's verification, so
// no exception may leave it, and a failure counts as a refusal.
bool on_allow_list(X509* cert, std::vector<std::string> const& allowed) noexcept {
    try {
        for (auto const& name : names_of(cert)) {
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
                return true;
            }
        }
    } catch (...) {
        // No memory to read its names: not taken.
    }
    return false;
}

// The sending half of a connection's BIOs; its data is the connection's
// SSL, whose receiving half is OpenSSL's socket BIO on the same socket.
int send_records(BIO* bio, char const* data, int size) {
    BIO_clear_retry_flags(bio);
    int const socket = SSL_get_rfd(static_cast<SSL*>(BIO_get_data(bio)));
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which by default would end the process.
    ssize_t const sent = ::send(socket, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The retry flag is what makes SSL_get_error report WANT_WRITE, which attempt() turns into
        // a wait; without it a full socket buffer would look like a broken connection.
        BIO_set_retry_write(bio);
    }
    return -1;
}

// OpenSSL flushes the sending BIO during the handshake and takes 0 as failure, so the flush has to
// answer 1. Other commands are answered 0, as unsupported.
long control_sending(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is held here
}

// Returns a complete context or throws, so neither the constructor nor reload() can end up with a
// half-configured one. The files are read anew on each call.
std::shared_ptr<tls_context_t> make_context(tls_settings_t const& settings) {
    auto holder = std::make_shared<tls_context_t>(settings.handshake_timeout);
    asio::ssl::context* const context = &holder->ssl;
    SSL_CTX* raw = context->native_handle();
    // Errors left on this thread by earlier work would otherwise be reported as the reason for a
    // failure here.
    ERR_clear_error();
    if (!tls_detail::apply_policy(raw)) {
        refuse("TLS cipher list", tls_detail::tls12_ciphers);
    }
    // The server's order of suites, not the client's; no tickets sent.
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(raw, 0);
    if (SSL_CTX_use_certificate_chain_file(raw, settings.certificate_chain.c_str()) != 1) {
        refuse("TLS certificate chain", settings.certificate_chain);
    }
    if (SSL_CTX_use_PrivateKey_file(raw, settings.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        refuse("TLS private key", settings.private_key);
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
        refuse("TLS private key",
               settings.private_key + " (for " + settings.certificate_chain + ")");
    }
    // Without a client CA no certificate is asked of clients, and the context is ready as it is.
    if (settings.client_ca.empty()) {
        return holder;
    }
    if (SSL_CTX_load_verify_locations(raw, settings.client_ca.c_str(), nullptr) != 1) {
        refuse("TLS client CA", settings.client_ca);
    }
    // The same file serves twice: loaded above, it is what chains are verified against; here its
    // subject names are read, to be sent to clients as a hint of which certificate to present.
    STACK_OF(X509_NAME)* const names = SSL_load_client_CA_file(settings.client_ca.c_str());
    if (names == nullptr) {
        refuse("TLS client CA", settings.client_ca);
    }
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(raw, names);
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    context->set_verify_callback(
        [allowed = settings.allowed_clients](bool preverified, asio::ssl::verify_context& check) {
            X509_STORE_CTX* const store = check.native_handle();
            bool taken = preverified;
            if (taken && !allowed.empty() && X509_STORE_CTX_get_error_depth(store) == 0) {
                taken = on_allow_list(X509_STORE_CTX_get_current_cert(store), allowed);
                if (!taken) {
                    // Marks the refusal as the list's; handshake_failure() recognises this code
                    // and words the log line accordingly.
                    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
                }
            }
            if (!taken) {
                note_refused(store);
            }
            return taken;
        });
    return holder;
}

class stream_category_t final : public std::error_category {
  public:
    char const* name() const noexcept override { return "encwire stream"; }
    std::string message(int code) const override {
        switch (static_cast<stream_errc>(code)) {
            case stream_errc::untrusted_proxy_header:
                return "a PROXY header from a source not trusted to send one";
        }
        return "stream error " + std::to_string(code);
    }
};

// Refuses contradictory settings before any file is opened. An empty chain passes only when key,
// client CA and allow-list are empty too, so a forgotten chain is an error and not a silent fall
// back to plaintext. The timeout is checked only when a chain is given.
tls_settings_t checked(tls_settings_t settings) {
    if (settings.certificate_chain.empty()) {
        if (!settings.private_key.empty() || !settings.client_ca.empty() ||
            !settings.allowed_clients.empty()) {
            throw std::invalid_argument(
                "encwire::server_t: TLS options without a certificate chain");
        }
        return settings;
    }
    if (settings.private_key.empty()) {
        throw std::invalid_argument("encwire::server_t: a TLS certificate chain without its key");
    }
    if (!settings.allowed_clients.empty() && settings.client_ca.empty()) {
        throw std::invalid_argument(
            "encwire::server_t: a TLS client allow-list without a client CA to check against");
    }
    // An empty entry would admit a certificate with an empty name.
    for (auto const& allowed : settings.allowed_clients) {
        if (allowed.empty()) {
            throw std::invalid_argument("encwire::server_t: an empty name on the TLS allow-list");
        }
    }
    if (settings.handshake_timeout.count() <= 0) {
        throw std::invalid_argument("encwire::server_t: handshake_timeout must be above zero");
    }
    return settings;
}

}  // namespace

tls_context_t::tls_context_t(std::chrono::milliseconds timeout)
    : ssl(asio::ssl::context::tls_server),
      handshake_timeout(timeout),
      sender(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "encwire TLS records out")) {
    // The null test comes first because the setters need a method to write to.
    if (!sender || BIO_meth_set_write(sender.get(), send_records) != 1 ||
        BIO_meth_set_ctrl(sender.get(), control_sending) != 1) {
        throw std::runtime_error("encwire::server_t: no TLS: " + openssl_reason());
    }
}

void bio_method_free_t::operator()(bio_method_st* method) const noexcept {
    BIO_meth_free(method);
}

std::error_category const& stream_category() noexcept {
    static stream_category_t const category;
    return category;
}

// Pairs OpenSSL's own socket BIO for receiving with the send_records BIO for sending. The stream
// keeps the context alive because the sending BIO uses its method table, even after a reload has
// replaced the context in tls_t.
stream_t::stream_t(tcp::socket socket, std::shared_ptr<tls_context_t> context)
    : socket_(std::move(socket)), context_(std::move(context)) {
    ssl_.reset(SSL_new(context_->ssl.native_handle()));
    if (!ssl_ || SSL_set_rfd(ssl_.get(), socket_.native_handle()) != 1) {
        throw std::runtime_error("no TLS connection: " + openssl_reason());
    }
    BIO* const sending = BIO_new(context_->sender.get());
    if (sending == nullptr) {
        throw std::runtime_error("no TLS connection: " + openssl_reason());
    }
    // A plain pointer, with no ownership: the SSL owns the BIO and outlives it. It stays valid
    // when the stream is moved, as the SSL itself does not move.
    BIO_set_data(sending, ssl_.get());
    // OpenSSL refuses to write to a BIO that is not marked initialised.
    BIO_set_init(sending, 1);
    SSL_set0_wbio(ssl_.get(), sending);
    SSL_set_accept_state(ssl_.get());
    // Records are written whole or not at all, from a buffer that may move
    // between tries (the session copies what a try did not take).
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
}

stream_t::~stream_t() = default;

void stream_t::ssl_free_t::operator()(ssl_st* ssl) const noexcept {
    // Read and deleted before SSL_free, after which the pointer could not be reached. It is null
    // when nothing was refused, and deleting null does nothing.
    delete static_cast<std::string*>(SSL_get_app_data(ssl));  // note_refused's
    SSL_free(ssl);
}

// Makes one try without waiting. Returns 1 to wait until the socket is readable, 2 until it is
// writable, and 0 when the try is over: a success if `error` is still unset, with `done` the bytes
// moved by a read or write. A read may want writability and a write readability, so the caller
// follows the result, not the operation. A write that has to wait must be retried with the same
// bytes, since OpenSSL may already have encrypted them.
int stream_t::attempt(wants_t what, void const* data, std::size_t size, std::size_t& done,
                      std::error_code& error) noexcept {
    // SSL_get_error consults this thread's error queue, so an entry left by another connection
    // would turn a mere wait into a failure.
    ERR_clear_error();
    int result = 0;
    switch (what) {
        case wants_t::handshake:
            if (first_size_ == 0) {
                // Peeked, not read: the handshake below still finds these bytes in the socket. The
                // look is repeated on later tries until something has arrived, then kept for
                // refuse_plaintext().
                ssize_t const got = ::recv(socket_.native_handle(), first_bytes_.data(),
                                           first_bytes_.size(), MSG_PEEK | MSG_DONTWAIT);
                first_size_ = got > 0 ? static_cast<std::size_t>(got) : 0;
                if (refuse_proxy_header_ &&
                    starts_like_proxy_header({first_bytes_.data(), first_size_})) {
                    error = stream_errc::untrusted_proxy_header;
                    return 0;
                }
            }
            result = SSL_do_handshake(ssl_.get());
            break;
        case wants_t::read:
            result = SSL_read_ex(ssl_.get(), const_cast<void*>(data), size, &done);
            break;
        case wants_t::write:
            result = SSL_write_ex(ssl_.get(), data, size, &done);
            break;
    }
    if (result == 1) {
        return 0;
    }
    int const code = SSL_get_error(ssl_.get(), result);
    done = 0;
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return 1;
        case SSL_ERROR_WANT_WRITE:
            return 2;
        case SSL_ERROR_ZERO_RETURN:
            error = asio::error::eof;  // close_notify, or TCP's end (SSL_OP_IGNORE_UNEXPECTED_EOF)
            break;
        case SSL_ERROR_SYSCALL:
            // With an empty queue the cause is the system's: errno if it is set, otherwise the
            // peer ended the connection. A queued error is handled like other TLS failures.
            if (ERR_peek_error() == 0) {
                error = errno != 0 ? std::error_code(errno, asio::error::get_system_category())
                                   : std::error_code(asio::error::eof);
                break;
            }
            [[fallthrough]];
        default:
            error = std::error_code(static_cast<int>(ERR_peek_last_error()),
                                    asio::error::get_ssl_category());
            // A failure needs a nonzero code, as the caller would take 0 with no error for
            // success.
            if (!error) {
                error = asio::error::connection_aborted;
            }
            break;
    }
    ERR_clear_error();
    return 0;
}

// Adds to the error's text why the client's certificate was refused and whose it was, and keeps
// the subject in refused_subject_. On a plain stream the text is the error's message alone.
std::string stream_t::handshake_failure(std::error_code const& error) {
    std::string text = error.message();
    if (ssl_) {
        long const verified = SSL_get_verify_result(ssl_.get());
        if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
            text += ": the client certificate is not on the allow-list";
        } else if (verified != X509_V_OK) {
            text += std::string(": ") + X509_verify_cert_error_string(verified);
        }
        if (auto const* subject = static_cast<std::string const*>(SSL_get_app_data(ssl_.get()))) {
            refused_subject_ = *subject;
            text += " (its subject: " + refused_subject_ + ")";
        }
    }
    return text;
}

// Decides from the bytes peeked at the handshake's start; true means a refusal in this protocol's
// own framing was appended to `out`. With too few bytes peeked it makes no guess.
bool stream_t::refuse_plaintext(std::vector<std::uint8_t>& out) const {
    // A frame's length within a request's, then a message header's schema:
    // a TLS record's sixth byte is its handshake's type, never the schema's.
    if (first_size_ < first_bytes_.size()) {
        return false;
    }
    // Little-endian: bytes 2a 01 00 00 give 42 + 256 = 298. The schema is compared the same way,
    // low byte first.
    std::uint32_t const length = first_bytes_[0] | (std::uint32_t{first_bytes_[1]} << 8) |
                                 (std::uint32_t{first_bytes_[2]} << 16) |
                                 (std::uint32_t{first_bytes_[3]} << 24);
    if (length > request_limit || first_bytes_[4] != (protocol_schema & 0xffU) ||
        first_bytes_[5] != (protocol_schema >> 8)) {
        return false;
    }
    append_refusal(out, request_error_t(reply_status_t::malformed, false, plaintext_text));
    return true;
}

tls_t::tls_t(tls_settings_t settings) : settings_(checked(std::move(settings))) {
    if (enabled()) {
        context_ = make_context(settings_);
    }
}

stream_t tls_t::wrap(asio::ip::tcp::socket socket) const {
    if (!enabled()) {
        return {std::move(socket)};
    }
    std::shared_ptr<tls_context_t> context;
    {
        // The lock covers only copying the pointer; the costlier setup of the SSL happens outside
        // it, on a context this copy keeps alive.
        std::lock_guard<std::mutex> const lock(mutex_);
        context = context_;
    }
    return {std::move(socket), std::move(context)};
}

void tls_t::reload() {
    if (!enabled()) {
        throw std::logic_error("encwire::server_t::reload_tls: TLS is off");
    }
    // Built before the lock is taken: a bad file throws here and leaves the current context
    // serving, and wrap() is not held up while files are read.
    auto fresh = make_context(settings_);
    std::lock_guard<std::mutex> const lock(mutex_);
    // The old context ends up in `fresh`, declared before the lock and so released after it. If
    // connections still use it, it lives until the last of them is gone.
    context_.swap(fresh);
}

}  // namespace encwire::server_detail
