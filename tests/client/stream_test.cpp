// The stream under the clients (<encwire/transport.hpp>), over TCP and over
// TLS alike: a table of what the service's end does and what the client's
// non-blocking steps say of it, both ends stepped by the test in one thread
// (a step that blocked would hang it); a kept stream's is_quiet; TLS's
// handshake stepped to completion, its deadline, a refusal and a cut; and
// client_t's one exchange over TLS against a service that misbehaves. The
// service's end is OpenSSL's own server, not encwire's; the certificates
// are made at start by tls/make_certs.sh.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/tls_client.hpp>
#include <encwire/transport.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <vexo/bytes.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/certificates.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using encwire::wait_t;
using vexo::bytes_t;

using encwire_test::certificate;

enum class kind_t { tcp, tls };

std::string name_of(kind_t kind) {
    return kind == kind_t::tcp ? "TCP" : "TLS";
}

void PrintTo(kind_t kind, std::ostream* out) {
    *out << name_of(kind);
}

vexo::readiness_t readiness_of(wait_t wait) {
    return wait == wait_t::writable ? vexo::readiness_t::writable : vexo::readiness_t::readable;
}

struct ctx_free_t {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct ssl_free_t {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// A server context of the service's certificate. Session tickets stay on,
// as a TLS terminator of another make may send them.
std::shared_ptr<SSL_CTX> service_context() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), ctx_free_t());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), certificate("server.pem").c_str()),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), certificate("server.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    return context;
}

// The service's end of a connection: the accepted socket, non-blocking, and
// over TLS an OpenSSL server session on it, stepped by the test.
class service_end_t {
  public:
    service_end_t(vexo::connection_t connection, SSL_CTX* context)
        : connection_(std::move(connection)) {
        int const fd = connection_.descriptor();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (context != nullptr) {
            ssl_.reset(SSL_new(context));
            SSL_set_fd(ssl_.get(), fd);
            SSL_set_accept_state(ssl_.get());
        }
    }

    int descriptor() const { return connection_.descriptor(); }

    // One step of the handshake; true once done (TCP: at once).
    bool accept_step() {
        if (!ssl_ || accepted_) {
            return true;
        }
        int const result = SSL_do_handshake(ssl_.get());
        if (result == 1) {
            accepted_ = true;
            return true;
        }
        int const code = SSL_get_error(ssl_.get(), result);
        EXPECT_TRUE(code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) << code;
        ERR_clear_error();
        return false;
    }

    // Sends all of `bytes`, waiting for room as needed.
    void send(bytes_t const& bytes) {
        std::size_t done = 0;
        auto const give_up = clock_type::now() + 10s;
        while (done < bytes.size() && clock_type::now() < give_up) {
            ssize_t sent = 0;
            if (ssl_) {
                sent = SSL_write(ssl_.get(), bytes.data() + done,
                                 static_cast<int>(bytes.size() - done));
                ERR_clear_error();
            } else {
                sent = ::send(descriptor(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            }
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
            } else {
                vexo::wait_ready(descriptor(), vexo::readiness_t::writable,
                                 clock_type::now() + 10ms);
            }
        }
        ASSERT_EQ(done, bytes.size());
    }

    // What has arrived, up to `size` bytes, waiting until there is some or
    // the stream ended (an empty result).
    bytes_t receive(std::size_t size) {
        bytes_t got(size);
        auto const give_up = clock_type::now() + 10s;
        while (clock_type::now() < give_up) {
            ssize_t n = 0;
            if (ssl_) {
                n = SSL_read(ssl_.get(), got.data(), static_cast<int>(size));
                int const code =
                    n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), static_cast<int>(n));
                ERR_clear_error();
                if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
                    return {};
                }
            } else {
                n = ::recv(descriptor(), got.data(), size, 0);
                if (n == 0) {
                    return {};
                }
            }
            if (n > 0) {
                got.resize(static_cast<std::size_t>(n));
                return got;
            }
            vexo::wait_ready(descriptor(), vexo::readiness_t::readable, clock_type::now() + 10ms);
        }
        ADD_FAILURE() << "nothing arrived";
        return {};
    }

    // A TLS 1.3 session ticket: bytes on the wire that are no data.
    void send_ticket() {
        ASSERT_TRUE(ssl_);
        ASSERT_EQ(SSL_new_session_ticket(ssl_.get()), 1);
        ASSERT_EQ(SSL_do_handshake(ssl_.get()), 1);
    }

    // Closes, with a close_notify first under TLS when `notify`.
    void close(bool notify = true) {
        if (ssl_ && notify) {
            SSL_shutdown(ssl_.get());
        }
        ERR_clear_error();
        ssl_.reset();
        connection_.close();
    }

    // Closes with a reset: the peer reads ECONNRESET.
    void reset() {
        linger const now{1, 0};
        ::setsockopt(descriptor(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ssl_.reset();
        connection_.close();
    }

  private:
    vexo::connection_t connection_;
    std::unique_ptr<SSL, ssl_free_t> ssl_;
    bool accepted_ = false;
};

std::shared_ptr<encwire::connector_t const> connector_for(kind_t kind,
                                                          std::string const& host = "127.0.0.1") {
    if (kind == kind_t::tcp) {
        return encwire::tcp_connector();
    }
    encwire::tls_client_options_t options;
    options.ca_file = certificate("ca.pem");
    return encwire::tls_connector(options, host);
}

// A call that must return at once: a stream's steps never wait.
template <class F>
auto at_once(F&& call) {
    auto const start = clock_type::now();
    auto result = call();
    EXPECT_LT(clock_type::now() - start, 2s) << "a step waited";
    return result;
}

// A stream from `connector` and the service's end of it, neither open yet.
struct pair_t {
    std::unique_ptr<encwire::stream_t> client;
    std::optional<service_end_t> service;
};

class loopback_t {
  public:
    loopback_t()
        : listener_(vexo::socket_layer_t().listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0))) {
        listener_.set_accept_timeout(10s);
    }
    vexo::endpoint_t endpoint() const { return listener_.local_endpoint(); }

    pair_t start(encwire::connector_t const& connector, SSL_CTX* context,
                 encwire::stream_t::deadline_t deadline = vexo::deadline_after(10s)) {
        pair_t pair;
        pair.client = connector.connect(endpoint(), deadline);
        pair.service.emplace(listener_.accept(), context);
        return pair;
    }

  private:
    vexo::listener_t listener_;
};

// Steps both ends until both are open, waiting on the client's descriptor
// between rounds.
void open_both(pair_t& pair) {
    auto const give_up = clock_type::now() + 10s;
    wait_t wait = wait_t::writable;
    bool accepted = false;
    while ((wait != wait_t::nothing || !accepted) && clock_type::now() < give_up) {
        if (wait != wait_t::nothing) {
            wait = at_once([&] { return pair.client->open_step(); });
        }
        accepted = pair.service->accept_step();
        if (wait != wait_t::nothing) {
            vexo::wait_ready(pair.client->descriptor(), readiness_of(wait),
                             clock_type::now() + 10ms);
        }
    }
    ASSERT_EQ(wait, wait_t::nothing) << "the client's end did not open";
    ASSERT_TRUE(accepted) << "the service's end did not open";
}

// What the client's end read: its bytes, and how the reading stopped.
struct reading_t {
    bytes_t bytes;
    bool ended = false;
    std::error_code error;
    wait_t last_wait = wait_t::nothing;
};

// Reads without blocking, waiting between steps, until `enough` says the
// reading is as it should be, or it failed, or 10 s passed.
reading_t read_until(encwire::stream_t& stream,
                     std::function<bool(reading_t const&)> const& enough) {
    reading_t reading;
    auto const give_up = clock_type::now() + 10s;
    std::uint8_t buffer[64];
    while (!enough(reading) && clock_type::now() < give_up) {
        try {
            encwire::stream_io_t const io =
                at_once([&] { return stream.read_some(buffer, sizeof buffer); });
            reading.bytes.insert(reading.bytes.end(), buffer, buffer + io.size);
            reading.last_wait = io.wait;
            if (io.size == 0 && io.wait == wait_t::nothing) {
                reading.ended = true;
                break;
            }
            if (io.size == 0) {
                vexo::wait_ready(stream.descriptor(), readiness_of(io.wait),
                                 clock_type::now() + 10ms);
            }
        } catch (vexo::network_error_t const& error) {
            reading.error = error.code();
            break;
        }
    }
    return reading;
}

class streams : public testing::TestWithParam<kind_t> {};

INSTANTIATE_TEST_SUITE_P(kinds, streams, testing::Values(kind_t::tcp, kind_t::tls),
                         [](auto const& param_info) { return name_of(param_info.param); });

// What the service does after both ends are open, and what the client's
// reads say of it.
TEST_P(streams, reads_say_what_the_service_did) {
    kind_t const kind = GetParam();
    bytes_t const reply = {5, 0, 0, 0, 1, 2, 3, 4, 5};
    struct case_t {
        char const* name;
        std::function<void(service_end_t&)> act;
        bytes_t read;
        bool ended;
        std::error_code error = {};
        bool tls_only = false;
    };
    std::vector<case_t> const cases = {
        {"nothing yet: the read waits", [](service_end_t&) {}, {}, false},
        {"a reply", [&](service_end_t& s) { s.send(reply); }, reply, false},
        {"a close before the reply", [](service_end_t& s) { s.close(); }, {}, true},
        {"a close inside the reply",
         [&](service_end_t& s) {
             s.send({reply.begin(), reply.begin() + 3});
             s.close();
         },
         {reply.begin(), reply.begin() + 3},
         true},
        {"a close without close_notify: the end, as in TCP",
         [&](service_end_t& s) {
             s.send({reply.begin(), reply.begin() + 3});
             s.close(false);
         },
         {reply.begin(), reply.begin() + 3},
         true,
         {},
         true},
        {"a reset",
         [](service_end_t& s) { s.reset(); },
         {},
         false,
         std::make_error_code(std::errc::connection_reset)},
    };
    loopback_t loopback;
    auto const connector = connector_for(kind);
    auto const context = service_context();
    for (auto const& c : cases) {
        if (c.tls_only && kind != kind_t::tls) {
            continue;
        }
        SCOPED_TRACE(c.name);
        pair_t pair = loopback.start(*connector, kind == kind_t::tls ? context.get() : nullptr);
        ASSERT_NO_FATAL_FAILURE(open_both(pair));
        c.act(*pair.service);
        reading_t const reading = read_until(*pair.client, [&](reading_t const& r) {
            return r.bytes.size() >= c.read.size() && (r.ended || !c.ended) &&
                   (r.error || !c.error) && (c.ended || c.error || r.last_wait != wait_t::nothing);
        });
        EXPECT_EQ(reading.bytes, c.read);
        EXPECT_EQ(reading.ended, c.ended);
        EXPECT_EQ(reading.error, c.error) << reading.error.message();
        if (!c.ended && !c.error) {
            EXPECT_EQ(reading.last_wait, wait_t::readable);
        }
    }
}

// A service that takes nothing: the writes fill the buffers, then wait for
// room; the blocking helpers give up at their deadline.
TEST_P(streams, writes_wait_for_room_and_the_helpers_keep_their_deadline) {
    kind_t const kind = GetParam();
    loopback_t loopback;
    auto const context = service_context();
    pair_t pair =
        loopback.start(*connector_for(kind), kind == kind_t::tls ? context.get() : nullptr);
    ASSERT_NO_FATAL_FAILURE(open_both(pair));
    bytes_t const block(std::size_t{1} << 20, 0x42);
    encwire::stream_io_t io{1, wait_t::nothing};
    std::size_t written = 0;
    for (int i = 0; i < 100000 && io.size > 0; ++i) {
        io = at_once([&] { return pair.client->write_some(block.data(), block.size()); });
        written += io.size;
    }
    EXPECT_EQ(io.size, 0U) << written << " bytes taken by a service that reads nothing";
    EXPECT_EQ(io.wait, wait_t::writable);

    for (bool const reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write_all");
        auto const start = clock_type::now();
        try {
            std::uint8_t byte = 0;
            if (reading) {
                pair.client->read(&byte, 1, start + 100ms);
            } else {
                pair.client->write_all(block.data(), block.size(), start + 100ms);
            }
            ADD_FAILURE() << "no timeout";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
        }
        EXPECT_LT(clock_type::now() - start, 5s);
    }
}

// Whether a kept stream may take the next request, looked at without
// waiting once what the service did has arrived.
TEST_P(streams, is_quiet_only_while_the_service_left_it_as_it_was) {
    kind_t const kind = GetParam();
    struct case_t {
        char const* name;
        std::function<void(service_end_t&, encwire::stream_t&)> act;
        bool quiet;
        bool sends = true;  // bytes (or a close) come over before looking
        bool tls_only = false;
    };
    std::vector<case_t> const cases = {
        {"idle", [](auto&, auto&) {}, true, false},
        {"a session ticket came, which is no data",
         [](service_end_t& s, auto&) { s.send_ticket(); }, true, true, true},
        {"the service closed it", [](service_end_t& s, auto&) { s.close(); }, false},
        {"the service closed it without close_notify",
         [](service_end_t& s, auto&) { s.close(false); }, false, true, true},
        {"the service reset it", [](service_end_t& s, auto&) { s.reset(); }, false},
        {"the service sent something unasked", [](service_end_t& s, auto&) { s.send({1}); }, false},
        {"closed here", [](auto&, encwire::stream_t& client) { client.close(); }, false, false},
    };
    loopback_t loopback;
    auto const connector = connector_for(kind);
    auto const context = service_context();
    for (auto const& c : cases) {
        if (c.tls_only && kind != kind_t::tls) {
            continue;
        }
        SCOPED_TRACE(c.name);
        pair_t pair = loopback.start(*connector, kind == kind_t::tls ? context.get() : nullptr);
        ASSERT_NO_FATAL_FAILURE(open_both(pair));
        int const descriptor = pair.client->descriptor();
        c.act(*pair.service, *pair.client);
        if (c.sends) {
            // What the service did is on this side before looking.
            ASSERT_TRUE(vexo::wait_ready(descriptor, vexo::readiness_t::readable,
                                         vexo::deadline_after(10s)));
        }
        EXPECT_EQ(at_once([&] { return pair.client->is_quiet(); }), c.quiet);
        EXPECT_EQ(pair.client->is_quiet(), c.quiet) << "looking changed it";
        if (c.quiet) {
            // Still in step: a request goes and its reply comes back.
            bytes_t const request = {1, 0, 0, 0, 7};
            pair.client->write_all(request.data(), request.size(), vexo::deadline_after(10s));
            EXPECT_EQ(pair.service->receive(request.size()), request);
            pair.service->send({9});
            std::uint8_t byte = 0;
            EXPECT_EQ(pair.client->read(&byte, 1, vexo::deadline_after(10s)), 1U);
            EXPECT_EQ(byte, 9);
        }
    }
}

// The handshake goes a step at a time: while the service has not answered,
// every step says it waits to read, at once; stepped beside the service,
// it finishes. Then a request and its reply go through the session.
TEST(tls_stream, the_handshake_steps_to_completion_without_blocking) {
    loopback_t loopback;
    auto const context = service_context();
    pair_t pair = loopback.start(*connector_for(kind_t::tls), context.get());
    auto const give_up = clock_type::now() + 10s;
    wait_t wait = wait_t::writable;
    while (wait == wait_t::writable && clock_type::now() < give_up) {  // the TCP connect
        wait = at_once([&] { return pair.client->open_step(); });
        vexo::wait_ready(pair.client->descriptor(), vexo::readiness_t::writable, give_up);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at_once([&] { return pair.client->open_step(); }), wait_t::readable)
            << "the hello is out; only the service's answer lets it go on";
    }
    ASSERT_NO_FATAL_FAILURE(open_both(pair));
    EXPECT_EQ(pair.client->open_step(), wait_t::nothing) << "open, and it stays open";
    bytes_t const request = {3, 0, 0, 0, 1, 2, 3};
    pair.client->write_all(request.data(), request.size(), vexo::deadline_after(10s));
    EXPECT_EQ(pair.service->receive(request.size()), request);
}

// The TLS layer's own deadline, and how a handshake that fails is told to
// the retry loop: a refusal (the service's certificate does not name the
// host) is the service's answer, a cut (closed before its answer) is not.
TEST(tls_stream, a_handshake_ends_at_its_deadline_or_as_refused_or_cut) {
    loopback_t loopback;
    auto const context = service_context();
    auto const open = [](encwire::stream_t& stream) {
        for (;;) {
            wait_t const wait = at_once([&] { return stream.open_step(); });
            if (wait == wait_t::nothing) {
                return;
            }
            vexo::wait_ready(stream.descriptor(), readiness_of(wait), clock_type::now() + 10ms);
        }
    };
    {
        SCOPED_TRACE("a service that never answers the hello");
        pair_t pair =
            loopback.start(*connector_for(kind_t::tls), context.get(), clock_type::now() + 200ms);
        auto const start = clock_type::now();
        try {
            open(*pair.client);
            ADD_FAILURE() << "opened";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
            std::string const what = error.what();
            EXPECT_EQ(what.rfind("encwire: TLS handshake with 127.0.0.1:", 0), 0U) << what;
        }
        EXPECT_LT(clock_type::now() - start, 5s);
    }
    {
        SCOPED_TRACE("a certificate for another name: refused");
        pair_t pair =
            loopback.start(*connector_for(kind_t::tls, "elsewhere.example"), context.get());
        try {
            open_both(pair);
            ADD_FAILURE() << "opened";
        } catch (encwire::tls_error_t const& error) {
            EXPECT_TRUE(error.refused());
            EXPECT_NE(std::string(error.what()).find("hostname mismatch"), std::string::npos)
                << error.what();
        }
    }
    {
        SCOPED_TRACE("a service that reads the hello and closes: cut");
        pair_t pair = loopback.start(*connector_for(kind_t::tls), nullptr);
        EXPECT_NE(at_once([&] { return pair.client->open_step(); }), wait_t::nothing);
        EXPECT_NE(at_once([&] { return pair.client->open_step(); }), wait_t::nothing);
        EXPECT_FALSE(pair.service->receive(4096).empty()) << "no hello";
        pair.service->close();
        try {
            open(*pair.client);
            ADD_FAILURE() << "opened";
        } catch (encwire::tls_error_t const& error) {
            EXPECT_FALSE(error.refused());
            EXPECT_NE(std::string(error.what()).find("the service closed the connection"),
                      std::string::npos)
                << error.what();
        }
    }
}

// A TLS service on a thread of its own whose n-th connection gets
// behaviours[n] (the last for every later one) after its handshake.
class tls_service_t {
  public:
    using behave_t = std::function<void(service_end_t&)>;

    explicit tls_service_t(std::vector<behave_t> behaviours)
        : context_(service_context()), thread_([this, behaviours = std::move(behaviours)] {
              for (std::size_t i = 0; !stopping_; ++i) {
                  try {
                      std::optional<service_end_t> end;
                      end.emplace(loopback_.accept(), context_.get());
                      if (stopping_) {
                          return;
                      }
                      auto const give_up = clock_type::now() + 10s;
                      while (!end->accept_step() && clock_type::now() < give_up) {
                          vexo::wait_ready(end->descriptor(), vexo::readiness_t::readable,
                                           clock_type::now() + 10ms);
                      }
                      behaviours[std::min(i, behaviours.size() - 1)](*end);
                  } catch (std::exception const&) {
                      // The client gave up first, or none came.
                  }
              }
          }) {}
    tls_service_t(tls_service_t const&) = delete;
    tls_service_t& operator=(tls_service_t const&) = delete;
    ~tls_service_t() {
        stopping_ = true;
        try {
            vexo::socket_layer_t().connect(endpoint(), 1s);  // wakes the accept
        } catch (std::exception const&) {
        }
        thread_.join();
    }

    vexo::endpoint_t endpoint() const { return loopback_.endpoint(); }

  private:
    struct accepting_t {
        vexo::listener_t listener =
            vexo::socket_layer_t().listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
        accepting_t() { listener.set_accept_timeout(10s); }
        vexo::endpoint_t endpoint() const { return listener.local_endpoint(); }
        vexo::connection_t accept() { return listener.accept(); }
    };
    accepting_t loopback_;
    std::shared_ptr<SSL_CTX> context_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

bytes_t reply_frame() {
    encwire::sample_headers_t headers;
    headers.header_1 = {4, 2};
    bytes_t frame;
    encwire::append_reply(frame, headers);
    return frame;
}

// Reads one request, then does `then`.
tls_service_t::behave_t after_a_request(std::function<void(service_end_t&)> then) {
    return [then = std::move(then)](service_end_t& end) {
        if (!end.receive(1 << 16).empty()) {
            then(end);
        }
    };
}

void serve(service_end_t& end) {
    while (!end.receive(1 << 16).empty()) {
        end.send(reply_frame());
    }
}

// client_t's one exchange over TLS reads a service's misbehaviour as over
// TCP, and tries again by the same rules.
TEST(tls_exchange, reads_the_service_as_over_tcp) {
    bytes_t const reply = reply_frame();
    struct case_t {
        char const* name;
        tls_service_t::behave_t first;
        encwire::repeat_t repeat;
        char const* error;  // a part of the error's text, or "" when served
        unsigned int attempts;
    };
    auto const safe = encwire::repeat_t::safe;
    auto const unsafe = encwire::repeat_t::unsafe;
    std::vector<case_t> const cases = {
        {"served", serve, unsafe, "", 1},
        {"closed before the reply, unsafe", after_a_request([](auto& end) { end.close(); }), unsafe,
         "the service closed the connection without a reply", 1},
        {"closed before the reply, safe: sent again",
         after_a_request([](auto& end) { end.close(); }), safe, "", 2},
        {"closed without close_notify before the reply",
         after_a_request([](auto& end) { end.close(false); }), unsafe,
         "the service closed the connection without a reply", 1},
        {"closed inside the reply", after_a_request([&](auto& end) {
             end.send({reply.begin(), reply.begin() + 6});
             end.close();
         }),
         safe, "the service closed the connection inside its reply", 1},
        {"reset before the reply, safe: sent again",
         after_a_request([](auto& end) { end.reset(); }), safe, "", 2},
    };
    encwire::tls_client_options_t options;
    options.ca_file = certificate("ca.pem");
    encwire::retry_policy_t policy;
    policy.attempts = 3;
    policy.initial_backoff = 1ms;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tls_service_t service({c.first, serve});
        encwire::client_t client({service.endpoint()}, encwire::tls_connector(options, "127.0.0.1"),
                                 10s, policy);
        try {
            encwire::reply_t const got = client.request(encwire::session_params_t(), c.repeat);
            EXPECT_STREQ(c.error, "") << "served";
            EXPECT_EQ(got.headers().header_1, (bytes_t{4, 2}));
        } catch (std::exception const& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            EXPECT_NE(*c.error, '\0') << error.what();
        }
        EXPECT_EQ(client.last_attempts(), c.attempts);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return encwire_test::run_with_certificates(argc, argv);
}
