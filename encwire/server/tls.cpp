/*
 * Checks the TLS options, builds an OpenSSL server context from them, and runs OpenSSL directly on
 * a connection's socket. The options are checked once, when the tls_t is made; with a certificate
 * chain set, a context is built and given to each stream wrapped from then on. A reload builds its
 * context first and swaps it in under the mutex, so streams already made keep the one they hold. A
 * TLS stream's handshake, reads and writes share one routine that tries once and reports either an
 * outcome or the readiness to wait for.
 */
#include "tls.hpp"

#include "../tls/openssl_policy.hpp"

#include <asio/ssl/error.hpp>
#include <asio/ssl/verify_context.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace encwire::server_detail {

namespace {

std::string openssl_reason() {
    return tls_detail::openssl_reason(tls_detail::queued_error_t::first);
}

[[noreturn]] void refuse(char const* what, std::string const& file) {
    throw std::invalid_argument("encwire::server_t: " + std::string(what) + " " + file + ": " +
                                openssl_reason());
}

// Takes the stored length, not a terminator, so a zero byte inside a name stays in the string and
// keeps it from comparing equal to a shorter one. It also carries the raw bytes of IP names.
std::string text_of(ASN1_STRING const* value) {
    auto const* data = ASN1_STRING_get0_data(value);
    return {reinterpret_cast<char const*>(data),
            static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// Every name a client certificate may be allowed by: its subject (RFC
// 2253), its common names, its DNS, URI, e-mail and IP alternative names.
// A name of the others with an '=' in it is left out: it could read as an
// allowed subject ("CN=a,O=b" as a common name), which only the subject
// itself may match.
std::vector<std::string> names_of(X509* cert) {
    std::vector<std::string> names;
    auto const add = [&names](std::string name) {
        if (name.find('=') == std::string::npos) {
            names.push_back(std::move(name));
        }
    };
    X509_NAME const* subject = X509_get_subject_name(cert);
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        // This form lists the parts in reverse of their stored order: a subject stored as O=b,
        // CN=a gives "CN=a,O=b". An allow-list entry must be spelled the same way, since the
        // comparison is exact.
        if (X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253) >= 0) {
            char* data = nullptr;
            long const size = BIO_get_mem_data(bio, &data);
            names.emplace_back(data, static_cast<std::size_t>(std::max(0L, size)));
        }
        BIO_free(bio);
    }
    // Each search starts after the index passed in, so -1 begins at the first entry; a negative
    // result ends the loop. A subject with several common names yields them all.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        add(text_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    // Null when the certificate has no such extension. The count of a null stack is -1, so the
    // loop is skipped, and freeing null does nothing.
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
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

// Returns a finished context or throws, touching nothing shared, which lets a reload fail without
// harm to the context in use.
std::shared_ptr<asio::ssl::context> make_context(tls_options_t const& options) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* raw = context->native_handle();
    // The error queue belongs to the thread and may hold leftovers of earlier calls, which a
    // refusal below could otherwise report as its reason.
    ERR_clear_error();
    if (!tls_detail::apply_policy(raw)) {
        refuse("TLS cipher list", tls_detail::tls12_ciphers);
    }
    // The server's order of suites, not the client's; no tickets sent.
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(raw, 0);
    if (SSL_CTX_use_certificate_chain_file(raw, options.certificate_chain.c_str()) != 1) {
        refuse("TLS certificate chain", options.certificate_chain);
    }
    if (SSL_CTX_use_PrivateKey_file(raw, options.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        refuse("TLS private key", options.private_key);
    }
    // Both files can be readable and still not belong together, so the message names the two.
    if (SSL_CTX_check_private_key(raw) != 1) {
        refuse("TLS private key", options.private_key + " (for " + options.certificate_chain + ")");
    }
    if (options.client_ca.empty()) {
        return context;
    }
    if (SSL_CTX_load_verify_locations(raw, options.client_ca.c_str(), nullptr) != 1) {
        refuse("TLS client CA", options.client_ca);
    }
    // The same file is read twice: above for the certificates to verify against, here for the
    // subject names sent to clients as a hint of which certificate to present.
    STACK_OF(X509_NAME)* const names = SSL_load_client_CA_file(options.client_ca.c_str());
    if (names == nullptr) {
        refuse("TLS client CA", options.client_ca);
    }
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(raw, names);
    // Verifying the peer alone would still let in a client that presents no certificate; the
    // second flag refuses it.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    if (!options.allowed_clients.empty()) {
        context->set_verify_callback([allowed = options.allowed_clients](
                                         bool preverified, asio::ssl::verify_context& check) {
            X509_STORE_CTX* const store = check.native_handle();
            // Runs for each certificate of the chain, the client's own being at depth 0. Issuers,
            // and certificates that already failed, keep OpenSSL's verdict; the names are compared
            // only for the client's own.
            if (!preverified || X509_STORE_CTX_get_error_depth(store) > 0) {
                return preverified;
            }
            for (auto const& name : names_of(X509_STORE_CTX_get_current_cert(store))) {
                if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
                    return true;
                }
            }
            // handshake_failure() recognises this code and words the refusal accordingly.
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return false;
        });
    }
    return context;
}

// An empty certificate chain means TLS is off, and then the key, CA and allow-list must be empty
// too, so half-filled options are refused instead of being served as plain TCP. The handshake
// timeout is checked only with TLS on. A client CA without an allow-list is accepted: whatever
// certificate verifies against it is admitted.
tls_options_t checked(tls_options_t options) {
    if (options.certificate_chain.empty()) {
        if (!options.private_key.empty() || !options.client_ca.empty() ||
            !options.allowed_clients.empty()) {
            throw std::invalid_argument(
                "encwire::server_t: TLS options without a certificate chain");
        }
        return options;
    }
    if (options.private_key.empty()) {
        throw std::invalid_argument("encwire::server_t: a TLS certificate chain without its key");
    }
    if (!options.allowed_clients.empty() && options.client_ca.empty()) {
        throw std::invalid_argument(
            "encwire::server_t: a TLS client allow-list without a client CA to check against");
    }
    // An empty entry would admit a certificate with an empty name.
    for (auto const& allowed : options.allowed_clients) {
        if (allowed.empty()) {
            throw std::invalid_argument("encwire::server_t: an empty name on the TLS allow-list");
        }
    }
    if (options.handshake_timeout.count() <= 0) {
        throw std::invalid_argument("encwire::server_t: handshake_timeout must be above zero");
    }
    return options;
}

}  // namespace

stream_t::stream_t(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
    : socket_(std::move(socket)), context_(std::move(context)) {
    // SSL_set_fd leaves the descriptor owned by socket_. ssl_ is declared last, so it is freed
    // before the context and the socket it uses.
    ssl_.reset(SSL_new(context_->native_handle()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
        throw std::runtime_error("no TLS connection: " + openssl_reason());
    }
    SSL_set_accept_state(ssl_.get());
    // Records are written whole or not at all, from a buffer that may move
    // between tries (the session copies what a try did not take).
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
}

stream_t::~stream_t() = default;

void stream_t::ssl_free_t::operator()(ssl_st* ssl) const noexcept {
    SSL_free(ssl);
}

// On success `error` is left untouched, so it should come in clear; on failure `done` is zero.
int stream_t::attempt(wants_t what, void const* data, std::size_t size, std::size_t& done,
                      std::error_code& error) noexcept {
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // could make a mere wait look like a failure.
    ERR_clear_error();
    int result = 0;
    switch (what) {
        case wants_t::handshake:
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
    // The readiness follows what OpenSSL asks for, not `what`: a read may have to wait for
    // writing, and a write for reading.
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return 1;
        case SSL_ERROR_WANT_WRITE:
            return 2;
        case SSL_ERROR_ZERO_RETURN:
            error = asio::error::eof;  // close_notify, or TCP's end (SSL_OP_IGNORE_UNEXPECTED_EOF)
            break;
        case SSL_ERROR_SYSCALL:
            // With nothing queued, the cause is the socket's own: errno if set, for instance a
            // connection reset, else end of stream. A queued error is more precise and is handled
            // below.
            if (ERR_peek_error() == 0) {
                error = errno != 0 ? std::error_code(errno, asio::error::get_system_category())
                                   : std::error_code(asio::error::eof);
                break;
            }
            [[fallthrough]];
        default:
            error = std::error_code(static_cast<int>(ERR_peek_last_error()),
                                    asio::error::get_ssl_category());
            // A code of 0 would read as success to the caller, so a failure without a queued error
            // gets a generic one.
            if (!error) {
                error = asio::error::connection_aborted;
            }
            break;
    }
    ERR_clear_error();
    return 0;
}

// The verification result lives in the SSL object, so this must be called before drop_tls();
// afterwards only the error's own text is left.
std::string stream_t::handshake_failure(std::error_code const& error) {
    std::string text = error.message();
    if (ssl_) {
        long const verified = SSL_get_verify_result(ssl_.get());
        if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
            text += ": the client certificate is not on the allow-list";
        } else if (verified != X509_V_OK) {
            text += std::string(": ") + X509_verify_cert_error_string(verified);
        }
    }
    return text;
}

tls_t::tls_t(tls_options_t options) : options_(checked(std::move(options))) {
    if (enabled()) {
        context_ = make_context(options_);
    }
}

stream_t tls_t::wrap(asio::ip::tcp::socket socket) const {
    if (!enabled()) {
        return {std::move(socket)};
    }
    // Only the pointer is copied under the lock; the SSL object is made outside it, so connections
    // being set up do not hold up one another or a reload.
    std::shared_ptr<asio::ssl::context> context;
    {
        std::lock_guard<std::mutex> const lock(mutex_);
        context = context_;
    }
    return {std::move(socket), std::move(context)};
}

void tls_t::reload() {
    if (!enabled()) {
        throw std::logic_error("encwire::server_t::reload_tls: TLS is off");
    }
    // Reads the same paths again, with the same allow-list. A throw here leaves context_ as it
    // was. After the swap `fresh` holds the old context, and as the lock is declared later it is
    // released first, so the old one is let go outside it.
    auto fresh = make_context(options_);
    std::lock_guard<std::mutex> const lock(mutex_);
    context_.swap(fresh);
}

}  // namespace encwire::server_detail
