// encwire-demo: an encoding service and a client in one process, over TCP on
// the protocol's default endpoints.
//
//   1. The client sends a session's parameters; the service answers with the
//      sample headers.
//   2. The client sends parameters whose profile number is 7; the service
//      rejects that message and serves the next one.
//   3. A second connection announces a frame above the limit; the service
//      refuses it and closes the connection.
//
// Exits 0 when everything went as described.
//
// Usage: encwire-demo [--port N]   (0 picks free ports)

#include <encwire/encwire.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vexo/codec.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/socket_layer.hpp>

namespace {

using bytes_t = std::vector<std::uint8_t>;

// A request is one frame holding an encoded session_params_t. A reply is one
// frame: a status byte, then the encoded sample_headers_t (status 0) or the
// text of the rejection (status 1).
constexpr std::uint8_t reply_ok = 0;
constexpr std::uint8_t reply_rejected = 1;
// The service's cap on one incoming frame: 65536 bytes. The 1073741824 bytes announced in the
// client's last step are 16384 times that, so receive_frame refuses them.
constexpr std::size_t request_limit = std::size_t{64} * 1024;
constexpr std::size_t reply_limit = std::size_t{16} * 1024 * 1024;
// Shared by the accept and by the receives on both sides, so a peer that falls silent should end
// in an error instead of leaving main waiting in service.join().
constexpr std::chrono::seconds io_timeout(10);

// Lines from two threads, kept whole.
class log_t {
  public:
    void line(std::string const& who, std::string const& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::cout << who << ": " << text << std::endl;
    }

  private:
    std::mutex mutex_;
};

template <class T>
std::string optional_text(std::optional<T> const& value) {
    if (!value) {
        return "-";
    }
    // std::to_string would accept a bool too, by promotion to int, and print 1 or 0; hence the
    // branch of its own.
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? "true" : "false";
    } else {
        return std::to_string(*value);
    }
}

std::string describe(encwire::session_params_t const& p) {
    std::ostringstream out;
    // The twelve optional settings come last, in a fixed order, a dash standing for an absent one.
    // With just opt_flag_1 = false and opt_u32_1 = 4000 set, the brackets read [false - - - - -
    // 4000 - - - - -].
    out << "profile " << encwire::to_string(p.profile) << ", " << p.common.width << 'x'
        << p.common.height << " at " << p.common.frame_rate_num << '/' << p.common.frame_rate_den
        << " fps, " << p.common.bitrate << " bit/s, timescale " << p.common.timescale << ", flag "
        << (p.flag ? "true" : "false") << ", u16_value " << p.u16_value << ", optional settings ["
        << optional_text(p.opt_flag_1) << ' ' << optional_text(p.opt_u16_1) << ' '
        << optional_text(p.opt_flag_2) << ' ' << optional_text(p.opt_u16_2) << ' '
        << optional_text(p.opt_u16_3) << ' ' << optional_text(p.opt_u16_4) << ' '
        << optional_text(p.opt_u32_1) << ' ' << optional_text(p.opt_u32_2) << ' '
        << optional_text(p.opt_u32_3) << ' ' << optional_text(p.opt_u32_4) << ' '
        << optional_text(p.opt_u32_5) << ' ' << optional_text(p.opt_u32_6) << ']';
    return out.str();
}

std::string describe(encwire::sample_headers_t const& h) {
    return std::to_string(h.header_1.size()) + ", " + std::to_string(h.header_2.size()) + " and " +
           std::to_string(h.header_3.size()) + " header bytes";
}

// What the service answers to a session: stand-ins for VPS, SPS and PPS.
encwire::sample_headers_t headers_for(encwire::session_params_t const& p) {
    // The result depends on p alone, and must: run_client calls this function again with the
    // parameters it sent and compares the two results.
    encwire::sample_headers_t h;
    h.header_1 = {0x40, 0x01, 0x0C, 0x01};
    h.header_2 = {0x42, 0x01, 0x01, static_cast<std::uint8_t>(p.profile)};
    h.header_3 = {0x44, 0x01, 0xC1, 0x72};
    return h;
}

// The status byte goes first because the client reads answer[0] as the status and takes the rest,
// from offset 1, as the body; the two ends must change together.
bytes_t reply(std::uint8_t status, bytes_t const& body) {
    bytes_t frame;
    frame.reserve(1 + body.size());
    frame.push_back(status);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Serves one connection until the client closes it or breaks the framing.
void serve(vexo::connection_t& connection, log_t& log) {
    connection.set_receive_timeout(io_timeout);
    for (;;) {
        std::optional<bytes_t> request;
        try {
            // A parse_error_t from here concerns the framing itself. Where the next frame would
            // begin is then unknown, so the connection is closed; a message that fails to decode
            // further down came in a complete frame, and the loop can go on.
            request = connection.receive_frame(request_limit);
        } catch (vexo::parse_error_t const& error) {
            log.line("service",
                     std::string("refused: ") + error.what() + "; closing the connection");
            connection.close();
            return;
        }
        if (!request) {
            log.line("service", "the client closed the connection");
            return;
        }
        try {
            auto const params = vexo::decode<encwire::session_params_t>(*request);
            log.line("service", "session " + describe(params));
            connection.send_frame(reply(reply_ok, vexo::encode(headers_for(params))));
        } catch (vexo::parse_error_t const& error) {
            log.line("service", std::string("rejected a message: ") + error.what());
            // One copy of the text supplies both iterators below; two separate temporaries would
            // give iterators into different strings.
            std::string const text = error.what();
            connection.send_frame(reply(reply_rejected, bytes_t(text.begin(), text.end())));
        }
    }
}

struct outcome_t {
    bool ok = true;
    // A failure is sticky and does not stop the run: later steps still execute and report. There
    // is no lock on ok, so the service's thread keeps its own flag in main.
    void check(bool condition, std::string const& what, log_t& log) {
        if (!condition) {
            ok = false;
            log.line("demo", "FAILED: " + what);
        }
    }
};

bytes_t request_reply(vexo::connection_t& connection, bytes_t const& request) {
    connection.send_frame(request);
    auto frame = connection.receive_frame(reply_limit);
    // Throwing on an empty frame as well gives callers a guarantee: answer[0] exists and
    // answer.begin() + 1 is a valid position.
    if (!frame || frame->empty()) {
        throw std::runtime_error("the service closed the connection without a reply");
    }
    return *frame;
}

void run_client(vexo::socket_layer_t& sockets, vexo::endpoint_t const& service, log_t& log,
                outcome_t& outcome) {
    vexo::connection_t connection = sockets.connect(service);
    connection.set_receive_timeout(io_timeout);
    log.line("client", "connected to " + vexo::to_string(service));

    // 1. A session's parameters.
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.flag = true;
    params.opt_flag_1 = false;
    params.opt_u32_1 = 4000;
    log.line("client", "sending session " + describe(params));
    bytes_t answer = request_reply(connection, vexo::encode(params));
    outcome.check(answer[0] == reply_ok, "the valid session was not accepted", log);
    if (answer[0] == reply_ok) {
        auto const headers =
            vexo::decode<encwire::sample_headers_t>(answer.data() + 1, answer.size() - 1);
        log.line("client", "received sample headers: " + describe(headers));
        outcome.check(headers == headers_for(params), "the sample headers differ", log);
    }

    // 2. Profile number 7, which names no profile.
    encwire::session_params_t bad = params;
    // A copy of the session just accepted with one member changed, so the rejection can come from
    // nothing but the profile.
    bad.profile = static_cast<encwire::profile_t>(7);
    log.line("client", "sending a session whose profile number is 7");
    answer = request_reply(connection, vexo::encode(bad));
    std::string const rejection(answer.begin() + 1, answer.end());
    log.line("client", "the service answered: " + rejection);
    outcome.check(answer[0] == reply_rejected && rejection == "bad encwire::profile_t value 7",
                  "profile 7 was not rejected with its message", log);

    // The service goes on serving the connection.
    params.profile = encwire::profile_t::SCREEN_CONTENT;
    log.line("client", "sending session " + describe(params));
    answer = request_reply(connection, vexo::encode(params));
    outcome.check(answer[0] == reply_ok, "the session after the rejection was not served", log);
    // The service handles its connections one after the other on a single thread, so serve() must
    // return from this one before the next is accepted. Ending the sending side lets its
    // receive_frame report the close; the connection object itself lives until this function
    // returns.
    connection.shutdown_send();

    // 3. A frame above the limit, on a connection of its own.
    vexo::connection_t greedy = sockets.connect(service);
    greedy.set_receive_timeout(io_timeout);
    // The length is four bytes, lowest first: 0x40 in the last place is 0x40000000. No body
    // follows, so the service has to decide from the length alone.
    std::uint8_t const huge_frame[] = {0x00, 0x00, 0x00, 0x40};  // 1 GiB announced
    log.line("client", "announcing a frame of 1073741824 bytes on a second connection");
    greedy.send_all(huge_frame, sizeof huge_frame);
    bool const closed = !greedy.receive_frame(reply_limit).has_value();
    log.line("client",
             closed ? "the service closed that connection" : "the service answered that frame");
    outcome.check(closed, "the oversized frame was not refused", log);
}

std::optional<unsigned int> parse_port(int argc, char** argv) {
    if (argc == 1) {
        return encwire::default_port;
    }
    if (argc != 3 || std::string(argv[1]) != "--port") {
        return std::nullopt;
    }
    std::string const text = argv[2];
    // At most five digits reach std::stoul, so it cannot throw, and signs are refused here, which
    // it would accept: 99999 passes this test and fails the next, 00080 gives 80.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long const port = std::stoul(text);
    if (port > 65535) {
        return std::nullopt;
    }
    return static_cast<unsigned int>(port);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<unsigned int> const port = parse_port(argc, argv);
    if (!port) {
        std::cerr << "usage: encwire-demo [--port N]   (N from 0 to 65535; 0 picks free ports)\n";
        return 2;
    }
    log_t log;
    try {
        vexo::socket_layer_t sockets;
        std::vector<vexo::endpoint_t> const endpoints =
            *port == encwire::default_port ? encwire::default_endpoints(sockets)
                                           : vexo::local_interfaces(sockets, *port);
        std::vector<vexo::listener_t> listeners;
        for (auto const& endpoint : endpoints) {
            try {
                listeners.push_back(sockets.listen(endpoint));
                log.line("service",
                         "listening on " + vexo::to_string(listeners.back().local_endpoint()));
            } catch (vexo::network_error_t const& error) {
                log.line("service", std::string("skipped: ") + error.what());
            }
        }
        if (listeners.empty()) {
            std::cerr << "encwire-demo: no endpoint could be bound on port " << *port
                      << "; if another service holds it, choose one with --port N\n";
            return 1;
        }
        // The service takes the client's two connections on its first endpoint.
        vexo::listener_t& listener = listeners.front();
        // The reference to the first listener stays valid because the vector gains no element
        // after this point.
        listener.set_accept_timeout(io_timeout);
        // Written by the service's thread and read after join(), which orders the two; a plain
        // bool is enough.
        bool service_ok = true;
        std::thread service([&] {
            try {
                // Two is the number of connections run_client opens. If it fails before the
                // second, the accept timeout ends the wait.
                for (int i = 0; i < 2; ++i) {
                    vexo::connection_t connection = listener.accept();
                    serve(connection, log);
                }
            } catch (std::exception const& error) {
                // An exception that left the thread's function would call std::terminate, so it
                // becomes a flag here.
                service_ok = false;
                log.line("service", std::string("FAILED: ") + error.what());
            }
        });
        outcome_t outcome;
        try {
            // The listener's own endpoint carries the port in use, which a request for port 0
            // leaves to the system.
            run_client(sockets, listener.local_endpoint(), log, outcome);
        } catch (std::exception const& error) {
            // Caught here so control reaches join(): destroying a std::thread that is still
            // joinable terminates the program, and the thread uses locals of this block by
            // reference.
            outcome.check(false, error.what(), log);
        }
        service.join();
        bool const ok = outcome.ok && service_ok;
        log.line("demo", ok ? "all steps went as expected" : "some steps FAILED");
        return ok ? 0 : 1;
    } catch (std::exception const& error) {
        std::cerr << "encwire-demo: " << error.what() << '\n';
        return 1;
    }
}
