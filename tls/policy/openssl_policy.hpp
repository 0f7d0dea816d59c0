#pragma once

// What both ends of a TLS connection hold to, and OpenSSL's reasons in the
// errors they raise: one copy for the engine and the client, which are
// separate libraries. Private: neither library's interface names OpenSSL.

#include <array>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace encwire::tls_detail {

// TLS 1.2's suites: forward secrecy and AEAD only. TLS 1.3's are OpenSSL's
// defaults, all of which are both.
inline constexpr char const* tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// TLS 1.2 at least; no renegotiation, compression, tickets or session cache
// (nothing is resumed, so there is no ticket key to rotate and no ticket
// bytes after each handshake). A peer's close without close_notify reads as
// end of stream: the frames tell a cut message from a whole one. A record's
// header and body in one read, not two. False when OpenSSL refuses the
// cipher list; its reason is then in the error queue.
inline bool apply_policy(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(context, 1);
    return SSL_CTX_set_cipher_list(context, tls12_ciphers) == 1;
}

// Which of the queued errors to report: the first names the cause of a file
// that does not load ("no start line", not the "PEM lib" that wraps it); the
// engine takes it. The client takes the last, for its handshakes and files
// alike.
enum class queued_error_t { first, last };

// OpenSSL's reason for a failure, its error queue emptied.
inline std::string openssl_reason(queued_error_t which) {
    unsigned long const code =
        which == queued_error_t::first ? ERR_peek_error() : ERR_peek_last_error();
    std::string reason = "unknown reason";
    if (code != 0) {
        char const* text = ERR_reason_error_string(code);
        if (text != nullptr) {
            reason = text;
        } else {
            std::array<char, 256> buffer{};
            ERR_error_string_n(code, buffer.data(), buffer.size());
            reason = buffer.data();
        }
    }
    ERR_clear_error();
    return reason;
}

}  // namespace encwire::tls_detail
