// encwire::server_t over TLS in process, with tls_client_t and client_t on
// real sockets: who is served and who is refused (client certificates, the
// allow-list, the service's name, the CA), a plaintext peer on either side,
// a stalled handshake under the deadline and the connection cap, a reload
// while connections are open, the files refused at construction, and the
// key log. The certificates are made at start by tls/make_certs.sh.

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <encwire/server.hpp>
#include <encwire/tls_client.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/certificates.hpp"
#include "support/raw_peer.hpp"
#include "support/running_server.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using encwire_test::log_lines_t;
using encwire_test::running_server_t;

using encwire_test::certificate;

encwire::session_params_t params_of(std::uint32_t bitrate) {
    encwire::session_params_t params;
    params.common.bitrate = bitrate;
    return params;
}

// Answers with the request's bitrate in the first header.
void answer(encwire::session_params_t const& params, encwire::responder_t const& responder) {
    encwire::sample_headers_t headers;
    headers.header_1 = {static_cast<std::uint8_t>(params.common.bitrate)};
    responder.answer(headers);
}

encwire::tls_options_t server_tls() {
    encwire::tls_options_t tls;
    tls.certificate_chain = certificate("server.pem");
    tls.private_key = certificate("server.key");
    return tls;
}

encwire::tls_client_options_t client_tls(std::string const& name = "client") {
    encwire::tls_client_options_t tls;
    tls.ca_file = certificate("ca.pem");
    if (!name.empty()) {
        tls.certificate_chain = certificate(name + ".pem");
        tls.private_key = certificate(name + ".key");
    }
    return tls;
}

// "served", or the type and text of what a TLS client met.
std::string attempt(std::string const& address, encwire::tls_client_options_t const& tls) {
    try {
        encwire::tls_client_t client(address, tls, 5s);
        encwire::reply_t const reply = client.request(params_of(7));
        return reply.ok() && reply.headers().header_1 == vexo::bytes_t{7} ? "served"
                                                                          : "a wrong reply";
    } catch (encwire::tls_error_t const& error) {
        return std::string("tls_error_t: ") + error.what();
    } catch (std::exception const& error) {
        return std::string("other: ") + error.what();
    }
}

// A TCP connection that says nothing; true when the server closes it.
bool closed_by_server(vexo::connection_t& connection, std::chrono::milliseconds within) {
    connection.set_receive_timeout(within);
    try {
        std::uint8_t byte = 0;
        while (connection.receive_exact(&byte, 1)) {
        }
        return true;
    } catch (vexo::network_error_t const& error) {
        return error.code() != std::errc::timed_out;  // a reset is a close too
    }
}

vexo::connection_t connect_plain(std::string const& address) {
    vexo::socket_layer_t sockets;
    auto const port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    return sockets.connect(vexo::endpoint_t::ipv4({127, 0, 0, 1}, port));
}

// Who is served: each row a server's client checks, a client's options, and
// what each side says.
TEST(tls, clients_are_served_or_refused_by_certificate_and_name) {
    struct case_t {
        char const* name;
        std::vector<std::string> allowed;  // the server's allow-list
        std::string client_cert;           // "" for none
        std::string server_name;           // "" for the host's
        std::string client_ca;             // what the client trusts
        char const* client_says;           // "served", or a part of its tls_error_t
        char const* server_logs;           // a part of its line, or ""
    };
    case_t const cases[] = {
        {"a trusted client", {}, "client", "", "ca.pem", "served", ""},
        {"no client certificate",
         {},
         "",
         "",
         "ca.pem",
         "certificate required",
         "peer did not return a certificate"},
        {"a client of another CA",
         {},
         "stranger",
         "",
         "ca.pem",
         "tls_error_t",
         "unable to get local issuer certificate"},
        {"an expired client certificate",
         {},
         "expired",
         "",
         "ca.pem",
         "certificate expired",
         "certificate has expired"},
        {"the service under another name",
         {},
         "client",
         "elsewhere.example",
         "ca.pem",
         "hostname mismatch",
         "TLS handshake failed"},
        {"a service of an unknown CA",
         {},
         "client",
         "",
         "ca2.pem",
         "certificate verify failed",
         "TLS handshake failed"},
        {"on the allow-list by its DNS name",
         {"nobody", "client-1.example"},
         "client",
         "",
         "ca.pem",
         "served",
         ""},
        {"on the allow-list by its subject",
         {"CN=client-1,O=encwire"},
         "client",
         "",
         "ca.pem",
         "served",
         ""},
        {"on the allow-list by its common name",
         {"client-1"},
         "client",
         "",
         "ca.pem",
         "served",
         ""},
        {"not on the allow-list, its subject logged",
         {"client-1", "CN=client-1,O=encwire"},
         "other",
         "",
         "ca.pem",
         "tls_error_t",
         "the client certificate is not on the allow-list (its subject: CN=client-2,O=encwire)"},
        {"a client of another CA, its subject logged",
         {},
         "stranger",
         "",
         "ca.pem",
         "tls_error_t",
         "(its subject: CN=client-1)"},
        // docs/tls.md's example, a certificate made with -subj
        // /CN=encoder-1/O=team: its subject in RFC 2253's order (the last
        // attribute first), or its common name alone.
        {"the example by its common name", {"encoder-1"}, "encoder", "", "ca.pem", "served", ""},
        {"the example by its whole subject",
         {"O=team,CN=encoder-1"},
         "encoder",
         "",
         "ca.pem",
         "served",
         ""},
        {"the example by one attribute of its subject",
         {"CN=encoder-1"},
         "encoder",
         "",
         "ca.pem",
         "tls_error_t",
         "not on the allow-list (its subject: O=team,CN=encoder-1)"},
        {"the example's subject in openssl's display order",
         {"CN=encoder-1,O=team"},
         "encoder",
         "",
         "ca.pem",
         "tls_error_t",
         "not on the allow-list (its subject: O=team,CN=encoder-1)"},
        {"a subject matches only whole",
         {"CN=client-2"},
         "other",
         "",
         "ca.pem",
         "tls_error_t",
         "not on the allow-list"},
        {"a common name that reads as an allowed subject",
         {"CN=client-1,O=encwire"},
         "posing",
         "",
         "ca.pem",
         "tls_error_t",
         "not on the allow-list"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        encwire::server_options_t options;
        options.tls = server_tls();
        options.tls.client_ca = certificate("ca.pem");
        options.tls.allowed_clients = c.allowed;
        running_server_t server(options, answer, log);
        auto tls = client_tls(c.client_cert);
        tls.ca_file = certificate(c.client_ca);
        tls.server_name = c.server_name;
        std::string const said = attempt(server.address(), tls);
        if (std::string(c.client_says) == "served") {
            EXPECT_EQ(said, "served");
        } else {
            EXPECT_EQ(said.rfind("tls_error_t: ", 0), 0U) << said;
            EXPECT_NE(said.find(c.client_says), std::string::npos) << said;
        }
        if (*c.server_logs != '\0') {
            EXPECT_TRUE(log.has(c.server_logs)) << log.all();
        }
    }
}

// Neither side falls back: a plaintext client on the TLS port and a TLS
// client on a plaintext port both fail at once, with a line on the server.
TEST(tls, plaintext_and_tls_do_not_mix) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    running_server_t tls_server(options, answer, log);
    {
        SCOPED_TRACE("a plaintext client on the TLS port");
        auto const start = clock_type::now();
        encwire::retry_policy_t policy;
        policy.attempts = 5;
        encwire::client_t client(tls_server.address(), 5s, policy);
        // Told in its own protocol, once: another try would meet the same.
        try {
            client.request(params_of(1), encwire::repeat_t::safe);
            ADD_FAILURE() << "served over plaintext";
        } catch (encwire::malformed_request_error_t const& error) {
            EXPECT_NE(std::string(error.what()).find("the service expects TLS"), std::string::npos)
                << error.what();
        } catch (std::exception const& error) {
            ADD_FAILURE() << "not told that the service expects TLS: " << error.what();
        }
        EXPECT_EQ(client.last_attempts(), 1u);
        EXPECT_LT(clock_type::now() - start, 3s);
        EXPECT_TRUE(log.has("TLS handshake failed")) << log.all();
        EXPECT_TRUE(log.has("answered that the service expects TLS")) << log.all();
    }
    {
        SCOPED_TRACE("bytes of another protocol are closed at once");
        vexo::connection_t peer = connect_plain(tls_server.address());
        std::string const junk = "GET / HTTP/1.1\r\n\r\n";
        peer.send_all(reinterpret_cast<std::uint8_t const*>(junk.data()), junk.size());
        EXPECT_TRUE(closed_by_server(peer, 3s));
    }
    {
        SCOPED_TRACE("a TLS client on a plaintext port");
        log_lines_t plain_log;
        running_server_t plain_server(encwire::server_options_t{}, answer, plain_log);
        auto const start = clock_type::now();
        std::string const said = attempt(plain_server.address(), client_tls(""));
        EXPECT_EQ(said.rfind("tls_error_t: ", 0), 0U) << said;
        EXPECT_LT(clock_type::now() - start, 3s);
        EXPECT_TRUE(plain_log.has("refused")) << plain_log.all();
    }
}

// The subject a refused client presented is its own choice: the line and
// the field show it escaped and cut, whatever bytes and length it has.
TEST(tls, a_refused_subject_is_logged_escaped_and_capped) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> closes;  // line, tls_subject
    encwire::server_options_t options;
    options.tls = server_tls();
    options.tls.client_ca = certificate("ca.pem");
    options.tls.allowed_clients = {"client-1"};
    options.port = 0;
    options.handle_signals = false;
    options.log_with_fields = [&](encwire::log_level_t, std::string_view line,
                                  encwire::log_fields_t const& fields) {
        if (fields.event == "closed") {
            std::lock_guard<std::mutex> lock(mutex);
            closes.emplace_back(line, fields.tls_subject);
        }
    };
    encwire::server_t with_fields(options, answer);
    std::thread runner([&] { with_fields.run(); });
    std::string address;
    for (auto const& endpoint : with_fields.endpoints()) {
        if (endpoint.family() == vexo::endpoint_t::family_t::ipv4) {
            address = "127.0.0.1:" + std::to_string(endpoint.port());
        }
    }
    std::string const said = attempt(address, client_tls("hostile"));
    EXPECT_EQ(said.rfind("tls_error_t: ", 0), 0U) << said;
    auto const until = clock_type::now() + 5s;
    while (clock_type::now() < until) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!closes.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    with_fields.stop();
    runner.join();
    ASSERT_FALSE(closes.empty());
    auto const& [line, subject] = closes.front();
    EXPECT_EQ(subject.rfind("CN=hostile,OU=d\\01e,OU=c0000", 0), 0u) << subject;
    EXPECT_LE(subject.size(), 256u + 3u) << subject;
    EXPECT_EQ(subject.substr(subject.size() - 3), "...") << subject;
    EXPECT_NE(line.find("(its subject: " + subject + ")"), std::string::npos) << line;
    for (char const c : line) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " in " << line;
    }
}

// A PROXY protocol v2 header naming the IPv4 client `address`:`port`, as
// HAProxy's send-proxy-v2 writes it.
vexo::bytes_t proxy_header(std::array<std::uint8_t, 4> const& address, std::uint16_t port) {
    vexo::bytes_t bytes = {
        0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
        0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0,    12};  // PROXY, TCP over IPv4, 12 address bytes
    bytes.insert(bytes.end(), address.begin(), address.end());
    bytes.insert(bytes.end(), {127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port), 0x2C, 0x01});
    return bytes;
}

// A request for `bitrate` over TLS on the connected socket `fd`, the
// service's CA trusted: "served" when it is answered so, else what failed.
std::string request_over_tls(int fd, std::uint32_t bitrate) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> const context(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context ||
        SSL_CTX_load_verify_locations(context.get(), certificate("ca.pem").c_str(), nullptr) != 1) {
        return "no client context";
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> const ssl(SSL_new(context.get()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        return "no client connection";
    }
    if (SSL_connect(ssl.get()) != 1) {
        return "no handshake";
    }
    vexo::bytes_t frame;
    encwire::append_request(frame, params_of(bitrate));
    if (SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())) <= 0) {
        return "not sent";
    }
    vexo::bytes_t reply;
    std::size_t size = 0;
    while (reply.size() < 4 || reply.size() < 4 + size) {
        std::array<std::uint8_t, 4096> chunk{};
        int const got = SSL_read(ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
        if (got <= 0) {
            return "no reply";
        }
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
        if (reply.size() >= 4) {
            size = reply[0] | (std::size_t{reply[1]} << 8) | (std::size_t{reply[2]} << 16) |
                   (std::size_t{reply[3]} << 24);
        }
    }
    encwire::reply_t const answer = encwire::parse_reply({reply.data() + 4, size});
    return answer.ok() &&
                   answer.headers().header_1 == vexo::bytes_t{static_cast<std::uint8_t>(bitrate)}
               ? "served"
               : "a wrong reply";
}

// A trusted balancer's PROXY header comes first, in plaintext, then the
// client's TLS handshake; the balancer without it, or a header from anyone
// else, is refused before TLS.
TEST(tls, a_balancer_s_proxy_header_comes_before_the_handshake) {
    struct case_t {
        char const* name;
        std::uint8_t source;  // 127.0.0.SOURCE; the balancer is 127.0.0.2
        bool header;          // a PROXY header naming 192.0.2.7:4242 first
        char const* says;
        char const* logged;
    };
    case_t const cases[] = {
        {"a client through the balancer", 2, true, "served",
         "opened 192.0.2.7:4242 through 127.0.0.2:"},
        {"the balancer without its header", 2, false, "no handshake",
         "refused: a PROXY header: no version 2 signature"},
        {"a header from a source not trusted with one", 1, true, "no handshake",
         "refused: a PROXY header from a source not trusted to send one"},
        {"a client of no balancer", 1, false, "served", "opened 127.0.0.1:"},
    };
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    options.accept_proxy_from = {"127.0.0.2/32"};
    running_server_t server(options, answer, log);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire_test::raw_peer_t peer(server.endpoint().port(), 0, c.source);
        ASSERT_TRUE(peer.connected());
        if (c.header) {
            peer.send(proxy_header({192, 0, 2, 7}, 4242));
        }
        EXPECT_EQ(request_over_tls(peer.fd(), 9), c.says);
        EXPECT_TRUE(log.has(c.logged)) << log.all();
    }
}

// A handshake holds a connection's place while it lasts: with both places
// held by handshakes, a third connection is refused. The deadline is far
// off here, so that a slow machine cannot free a place meanwhile.
TEST(tls, a_handshake_in_progress_holds_its_place) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    options.tls.handshake_timeout = 10min;
    options.max_connections = 2;
    running_server_t server(options, answer, log);

    // The server's count of open connections, as its lines say it: the
    // `n`th line that holds `part`, waited for.
    auto const logged = [&log](std::string const& part, std::size_t n) {
        auto const until = clock_type::now() + 30s;
        while (log.count(part) < n && clock_type::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return log.count(part) >= n;
    };
    auto stalled = connect_plain(server.address());
    std::uint8_t const hello_start[] = {0x16, 0x03, 0x01};  // a record header begun
    stalled.send_all(hello_start, sizeof hello_start);
    ASSERT_TRUE(logged("(1 open)", 1)) << log.all();
    EXPECT_EQ(attempt(server.address(), client_tls("")), "served");  // the second place
    // Its close seen (the stalled one's opening said "(1 open)" first), so
    // that the next takes the place it left.
    ASSERT_TRUE(logged("(1 open)", 2)) << log.all();
    auto second = connect_plain(server.address());
    ASSERT_TRUE(logged("(2 open)", 2)) << log.all();
    EXPECT_NE(attempt(server.address(), client_tls("")), "served");
}

// Handshakes that stall, one begun and one silent, are closed at their
// deadline, counted as the handshake's apart from frames that are dripped,
// and their places come back.
TEST(tls, a_stalled_handshake_is_closed_at_its_deadline) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    options.tls.handshake_timeout = 1s;  // a full handshake's time on a loaded machine
    options.max_connections = 2;
    running_server_t server(options, answer, log);

    auto stalled = connect_plain(server.address());
    std::uint8_t const hello_start[] = {0x16, 0x03, 0x01};
    stalled.send_all(hello_start, sizeof hello_start);
    auto silent = connect_plain(server.address());
    EXPECT_TRUE(closed_by_server(stalled, 30s));
    EXPECT_TRUE(closed_by_server(silent, 30s));
    EXPECT_TRUE(log.has("the TLS handshake did not finish within its timeout")) << log.all();
    std::string const text = server.server().metrics_text();
    EXPECT_NE(text.find("encwire_connection_closes_total{reason=\"handshake_timeout\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("encwire_connection_closes_total{reason=\"frame_timeout\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(attempt(server.address(), client_tls("")), "served");
}

// SIGPIPEs raised in the process while a test counts them.
std::atomic<int> pipes_raised{0};

void count_pipe(int) {
    pipes_raised.fetch_add(1);
}

// A TLS peer that sends its requests and resets before their replies: the
// service's writes to it fail that connection alone, and raise no SIGPIPE,
// which would end a program that keeps SIGPIPE's default (a library user's
// service) at any peer's will.
TEST(tls, writes_to_a_peer_that_reset_raise_no_sigpipe) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    std::mutex held_mutex;
    std::vector<encwire::responder_t> held;
    auto const hold = [&](encwire::session_params_t const&, encwire::responder_t const& responder) {
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(responder);
    };
    running_server_t server(options, hold, log);

    auto peer = std::make_unique<encwire_test::raw_peer_t>(server.endpoint().port());
    ASSERT_TRUE(peer->connected());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> const context(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_TRUE(context);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), certificate("ca.pem").c_str(), nullptr),
              1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> const ssl(SSL_new(context.get()), &SSL_free);
    ASSERT_TRUE(ssl && SSL_set_fd(ssl.get(), peer->fd()) == 1);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    vexo::bytes_t frames;
    for (std::uint32_t bitrate = 1; bitrate <= 4; ++bitrate) {
        encwire::append_request(frames, params_of(bitrate));
    }
    ASSERT_EQ(SSL_write(ssl.get(), frames.data(), static_cast<int>(frames.size())),
              static_cast<int>(frames.size()));
    // The peer ends its side once every request is at the handler, and the
    // service takes that in (the requests are still owed their replies).
    auto const until = clock_type::now() + 10s;
    auto const all_gone = [&] {
        std::lock_guard<std::mutex> lock(held_mutex);
        return held.size() == 4 && held.back().peer_gone();
    };
    bool shut = false;
    while (!all_gone() && clock_type::now() < until) {
        if (!shut) {
            std::lock_guard<std::mutex> lock(held_mutex);
            shut = held.size() == 4 && ::shutdown(peer->fd(), SHUT_WR) == 0;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(all_gone());
    linger const reset{1, 0};
    ASSERT_EQ(::setsockopt(peer->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer.reset();  // closed with a reset

    struct sigaction counting {};
    counting.sa_handler = count_pipe;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &before), 0);
    pipes_raised = 0;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        for (auto const& responder : held) {
            answer(encwire::session_params_t(), responder);
        }
    }
    EXPECT_TRUE(log.has("closed 127.0.0.1:")) << log.all();
    EXPECT_EQ(pipes_raised.load(), 0) << log.all();
    ::sigaction(SIGPIPE, &before, nullptr);
}

void copy_file(std::string const& from, std::string const& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

// A reload leaves open connections as they are; new handshakes take the new
// certificate; a reload that fails keeps the old one. By call and by SIGHUP.
TEST(tls, a_reload_changes_new_handshakes_only) {
    std::string const chain = certificate("live.pem");
    std::string const key = certificate("live.key");
    copy_file(certificate("server.pem"), chain);
    copy_file(certificate("server.key"), key);
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    options.tls.certificate_chain = chain;
    options.tls.private_key = key;
    running_server_t server(options, answer, log);
    encwire::tls_client_t open(server.address(), client_tls(""), 5s);
    EXPECT_TRUE(open.request(params_of(1)).ok());

    // Now the service is elsewhere.example to new clients.
    copy_file(certificate("wrong.pem"), chain);
    copy_file(certificate("wrong.key"), key);
    server.server().reload_tls();
    EXPECT_TRUE(open.request(params_of(2)).ok());
    std::string const said = attempt(server.address(), client_tls(""));
    EXPECT_NE(said.find("IP address mismatch"), std::string::npos) << said;
    auto elsewhere = client_tls("");
    elsewhere.server_name = "elsewhere.example";
    EXPECT_EQ(attempt(server.address(), elsewhere), "served");

    // A broken file: refused, naming it, and the last good ones stay.
    std::ofstream(chain, std::ios::trunc) << "not a certificate\n";
    try {
        server.server().reload_tls();
        ADD_FAILURE() << "reloaded a broken file";
    } catch (std::invalid_argument const& error) {
        EXPECT_NE(std::string(error.what()).find(chain), std::string::npos) << error.what();
    }
    EXPECT_EQ(attempt(server.address(), elsewhere), "served");
    EXPECT_TRUE(open.request(params_of(3)).ok());
}

// SIGHUP, to a server that handles signals: reloaded, or kept with a line.
TEST(tls, sighup_reloads_or_keeps_with_a_line) {
    std::string const chain = certificate("hup.pem");
    std::string const key = certificate("hup.key");
    copy_file(certificate("server.pem"), chain);
    copy_file(certificate("server.key"), key);
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    options.tls.certificate_chain = chain;
    options.tls.private_key = key;
    running_server_t server(options, answer, log, true);
    std::string const address = server.address();
    encwire::tls_client_t open(address, client_tls(""), 5s);
    EXPECT_TRUE(open.request(params_of(1)).ok());

    copy_file(certificate("wrong.pem"), chain);
    copy_file(certificate("wrong.key"), key);
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(log.has("SIGHUP: TLS files reloaded")) << log.all();
    auto elsewhere = client_tls("");
    elsewhere.server_name = "elsewhere.example";
    EXPECT_EQ(attempt(address, elsewhere), "served");
    EXPECT_TRUE(open.request(params_of(2)).ok());

    std::ofstream(key, std::ios::trunc) << "not a key\n";
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(log.has("SIGHUP: TLS files kept")) << log.all();
    EXPECT_EQ(attempt(address, elsewhere), "served");
}

// Through a restart, tls_client_t follows client_t's retry rules: a safe
// request that reached a service going away is sent again to the one that
// comes back, an unsafe one is not; a restart between two requests costs
// no retry, since the closed connection is seen before anything is sent.
TEST(tls, a_restart_is_ridden_through_by_the_retry_rules) {
    struct case_t {
        char const* name;
        bool inside_request;  // the service goes away holding the request
        encwire::repeat_t repeat;
        bool served;
        // The service that comes back is at its connection cap for a while:
        // it cuts the handshakes of the reconnects inside the request.
        bool at_cap = false;
    };
    case_t const cases[] = {
        {"a safe request the service went away with", true, encwire::repeat_t::safe, true},
        {"an unsafe request the service went away with", true, encwire::repeat_t::unsafe, false},
        {"an unsafe request after a restart", false, encwire::repeat_t::unsafe, true},
        {"an unsafe request after a restart into a service at its cap", false,
         encwire::repeat_t::unsafe, true, true},
    };
    encwire::retry_policy_t policy;
    policy.attempts = 100;
    policy.initial_backoff = 20ms;
    policy.max_backoff = 200ms;
    policy.deadline = 20s;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines_t log;
        encwire::server_options_t options;
        options.tls = server_tls();
        // The first service takes requests from the second on, and stops
        // without answering, as one killed inside a request does.
        std::mutex held_mutex;
        std::vector<encwire::responder_t> held;
        std::atomic<encwire::server_t*> first_server{nullptr};
        std::atomic<int> requests{0};
        auto const hold_then_stop = [&](encwire::session_params_t const& params,
                                        encwire::responder_t const& responder) {
            if (requests++ == 0) {
                answer(params, responder);
                return;
            }
            std::lock_guard<std::mutex> lock(held_mutex);
            held.push_back(responder);
            first_server.load()->stop();
        };
        auto first = std::make_unique<running_server_t>(options, hold_then_stop, log);
        first_server = &first->server();
        std::string const address = first->address();
        auto const port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
        encwire::tls_client_t client(address, client_tls(""), 5s, policy);
        EXPECT_EQ(client.retry_policy().attempts, 100U);
        ASSERT_TRUE(client.request(params_of(1)).ok());
        std::future<encwire::reply_t> pending;
        if (c.inside_request) {
            pending = std::async(std::launch::async,
                                 [&] { return client.request(params_of(2), c.repeat); });
        }
        if (c.inside_request) {
            auto const until = clock_type::now() + 5s;
            while (requests < 2 && clock_type::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_EQ(requests.load(), 2);
        }
        first->wait();  // a second stop: closed at once, without a reply
        first.reset();
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            held.clear();
        }
        encwire::server_options_t second_options = options;
        log_lines_t second_log;
        std::optional<vexo::connection_t> stalled;
        if (c.at_cap) {
            // One place, held by a handshake that stalls until its deadline.
            second_options.max_connections = 1;
            second_options.tls.handshake_timeout = 1s;
        }
        running_server_t second(second_options, answer, c.at_cap ? second_log : log, false, port);
        if (c.at_cap) {
            stalled.emplace(connect_plain(address));
            ASSERT_TRUE(second_log.has("(1 open)")) << second_log.all();
        }
        if (!c.inside_request) {
            pending = std::async(std::launch::async,
                                 [&] { return client.request(params_of(2), c.repeat); });
        }
        try {
            encwire::reply_t const reply = pending.get();
            EXPECT_TRUE(c.served);
            EXPECT_TRUE(reply.ok()) << reply.text();
            EXPECT_EQ(reply.headers().header_1, vexo::bytes_t{2});
            // Refused while the service was down, or cut at its cap, in between.
            EXPECT_GE(client.last_attempts(), c.inside_request || c.at_cap ? 2U : 1U);
            EXPECT_TRUE(c.inside_request || c.at_cap || client.last_attempts() == 1U);
            if (c.at_cap) {
                EXPECT_TRUE(second_log.has("refused")) << second_log.all();
            }
        } catch (vexo::network_error_t const& error) {
            EXPECT_FALSE(c.served) << error.what();
            EXPECT_EQ(client.last_attempts(), 1U);
        }
    }
}

// The retry policy's deadline bounds an attempt that is slow, not only
// those refused at once: a peer that accepts and never finishes the
// handshake, and a service whose handler never answers, end a client with
// a 5 s timeout and a 1 s deadline in about 1 s.
TEST(tls, the_retry_deadline_bounds_a_slow_attempt) {
    encwire::retry_policy_t policy;
    policy.attempts = 1000;
    policy.initial_backoff = 100ms;
    policy.jitter = encwire::jitter_t::none;
    policy.deadline = 1s;
    {
        SCOPED_TRACE("a handshake never answered, at construction");
        vexo::socket_layer_t sockets;
        vexo::listener_t silent = sockets.listen(vexo::endpoint_t::ipv4({127, 0, 0, 1}, 0));
        std::string const address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
        auto const start = clock_type::now();
        try {
            encwire::tls_client_t client(address, client_tls(""), 5s, policy);
            ADD_FAILURE() << "connected";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
        }
        EXPECT_LT(clock_type::now() - start, 3s) << "the client's 5 s, not 1 s";
    }
    {
        SCOPED_TRACE("a reply never sent");
        log_lines_t log;
        std::mutex mutex;
        std::vector<encwire::responder_t> held;
        encwire::server_options_t options;
        options.tls = server_tls();
        running_server_t server(
            options,
            [&](encwire::session_params_t const&, encwire::responder_t const& responder) {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(responder);
            },
            log);
        encwire::tls_client_t client(server.address(), client_tls(""), 5s, policy);
        auto const start = clock_type::now();
        try {
            client.request(params_of(1), encwire::repeat_t::safe);
            ADD_FAILURE() << "served";
        } catch (vexo::network_error_t const& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
        }
        EXPECT_EQ(client.last_attempts(), 1U);
        EXPECT_LT(clock_type::now() - start, 3s) << "the client's 5 s, not 1 s";
    }
}

// Files that do not load are refused at construction, naming the file.
TEST(tls, files_that_do_not_load_are_refused_at_construction) {
    struct case_t {
        char const* name;
        std::function<void(encwire::tls_options_t&)> set;
        std::string message_part;
    };
    case_t const cases[] = {
        {"no such certificate", [](auto& t) { t.certificate_chain = certificate("none.pem"); },
         "TLS certificate chain " + certificate("none.pem") + ": "},
        {"a key that is no PEM", [](auto& t) { t.private_key = certificate("ca.pem"); },
         "TLS private key " + certificate("ca.pem") + ": "},
        {"another certificate's key", [](auto& t) { t.private_key = certificate("client.key"); },
         "TLS private key " + certificate("client.key") + ": key values mismatch"},
        {"a client CA that is no PEM", [](auto& t) { t.client_ca = certificate("client.key"); },
         "TLS client CA " + certificate("client.key") + ": "},
        {"a certificate without its key", [](auto& t) { t.private_key.clear(); },
         "a TLS certificate chain without its key"},
        {"an allow-list without a CA", [](auto& t) { t.allowed_clients = {"x"}; },
         "a TLS client allow-list without a client CA to check against"},
        {"an empty name on the allow-list",
         [](auto& t) {
             t.client_ca = certificate("ca.pem");
             t.allowed_clients = {"x", ""};
         },
         "an empty name on the TLS allow-list"},
        {"a key without a certificate", [](auto& t) { t.certificate_chain.clear(); },
         "TLS options without a certificate chain"},
        {"no handshake time", [](auto& t) { t.handshake_timeout = 0ms; },
         "handshake_timeout must be above zero"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire::server_options_t options;
        options.port = 0;
        options.handle_signals = false;
        options.tls = server_tls();
        c.set(options.tls);
        try {
            encwire::server_t server(options, answer);
            ADD_FAILURE() << "made";
        } catch (std::invalid_argument const& error) {
            std::string const what = error.what();
            EXPECT_EQ(what.rfind("encwire::server_t: ", 0), 0U) << what;
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
        }
    }
    // A handshake time longer than the clock can add (milliseconds::max(), a
    // natural "forever") serves, as the other timeouts do.
    log_lines_t log;
    encwire::server_options_t forever;
    forever.tls = server_tls();
    forever.tls.handshake_timeout = std::chrono::milliseconds::max();
    running_server_t server(forever, answer, log);
    EXPECT_EQ(attempt(server.address(), client_tls("")), "served") << log.all();
}

// What `openssl s_client ARGS` says of its session with `address`.
std::string s_client_cipher(std::string const& address, std::string const& args) {
    std::string const command = "echo | timeout 10 openssl s_client -connect " + address + " " +
                                args + " -CAfile '" + certificate("ca.pem") + "' 2>&1";
    std::string said;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            std::string const text = line;
            if (text.find("Cipher is") != std::string::npos) {
                said = text.substr(0, text.find('\n'));
            }
        }
        ::pclose(out);
    }
    return said;
}

// The one policy: TLS 1.3 preferred, TLS 1.2 only with ECDHE and AEAD, no
// older version.
TEST(tls, the_policy_takes_tls13_and_tls12_aead_only) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    running_server_t server(options, answer, log);
    struct case_t {
        char const* name;
        char const* args;
        char const* cipher;  // "(NONE)" when refused
    };
    case_t const cases[] = {
        {"any client", "", "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2 with ECDHE and AES-GCM", "-tls1_2",
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 with ChaCha20", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305",
         "TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.2 with CBC", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "(NONE), Cipher is (NONE)"},
        {"TLS 1.1", "-tls1_1", "(NONE), Cipher is (NONE)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(s_client_cipher(server.address(), c.args).find(c.cipher), std::string::npos)
            << s_client_cipher(server.address(), c.args);
    }
}

// SSLKEYLOGFILE gets the session's secrets, in a file only its owner reads.
TEST(tls, the_client_appends_keys_to_sslkeylogfile) {
    log_lines_t log;
    encwire::server_options_t options;
    options.tls = server_tls();
    running_server_t server(options, answer, log);
    std::string const keys = certificate("keys.log");
    ::unlink(keys.c_str());
    ::setenv("SSLKEYLOGFILE", keys.c_str(), 1);
    EXPECT_EQ(attempt(server.address(), client_tls("")), "served");
    EXPECT_EQ(attempt(server.address(), client_tls("")), "served");
    ::unsetenv("SSLKEYLOGFILE");
    struct stat info {};
    ASSERT_EQ(::stat(keys.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    std::ifstream in(keys);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t secrets = 0;
    for (std::size_t at = 0; (at = text.find("CLIENT_TRAFFIC_SECRET_0 ", at)) != std::string::npos;
         ++at) {
        ++secrets;
    }
    EXPECT_EQ(secrets, 2U) << text;  // appended, one per connection
}

}  // namespace

int main(int argc, char** argv) {
    return encwire_test::run_with_certificates(argc, argv);
}
