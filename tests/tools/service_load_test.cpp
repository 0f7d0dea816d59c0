// `encwire serve` as a separate process under a crowd of well-behaved clients
// and hostile peers, over loopback: every request gets exactly its own
// reply, no peer can slow the others by more than milliseconds or hold
// memory without bound, deadlines mean what they say, and the service stops
// cleanly whatever its output and its peers do.
//
//   encwire_service_load_tests PATH_TO_ENCWIRE
//   ENCWIRE_LOAD_CLIENTS / ENCWIRE_LOAD_REQUESTS scale the crowd (64 and 1000).

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/raw_peer.hpp"
#include "support/service_process.hpp"
#include "support/test_names.hpp"

namespace {

using vexo::bytes_t;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::string tool;

std::size_t scale(char const* name, std::size_t fallback) {
    char const* value = std::getenv(name);
    return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

// Requests of a few kinds: each its own bitrate, so that replies differ and
// a reply crossed between connections shows; every fifth has profile 7.
constexpr std::size_t kinds = 20;

bytes_t request_of_kind(std::size_t kind) {
    encwire::session_params_t p;
    p.common.bitrate = static_cast<std::uint32_t>(1'000'000 + kind);
    p.opt_u32_1 = static_cast<std::uint32_t>(kind);
    p.profile = kind % 5 == 4 ? static_cast<encwire::profile_t>(7)
                              : encwire::all_profiles[kind % encwire::all_profiles.size()];
    bytes_t message;
    vexo::encode_message_into(message, p);
    return message;
}

// A request message whose body is `body`, whatever it holds.
bytes_t message_of_body(bytes_t const& body) {
    bytes_t message(vexo::message_header_size);
    vexo::write_message_header(message.data(), vexo::message_header_of<encwire::session_params_t>(
                                                   static_cast<std::uint32_t>(body.size())));
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

encwire::reply_t reply_of(bytes_t const& payload) {
    return encwire::parse_reply({payload.data(), payload.size()});
}

bool same_reply(encwire::reply_t const& a, encwire::reply_t const& b) {
    return a == b;
}

// Records the first failure of many threads, which gtest's assertions are
// not made for.
class failures_t {
  public:
    void add(std::string const& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_++ == 0) {
            first_ = what;
        }
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string first() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::string first_;
};

using encwire_test::framed;
using encwire_test::frames_in;
using encwire_test::raw_peer_t;

// The kernel's queues of a loopback TCP socket, from /proc/net/tcp: bytes
// sent and not yet acknowledged (or not yet sent), and received and not yet
// read. {0, 0} when there is no such socket.
struct kernel_queues_t {
    std::size_t send = 0;
    std::size_t receive = 0;
    bool established = false;  // not yet closed by either side
};

kernel_queues_t kernel_queues(std::uint16_t local_port, std::uint16_t remote_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto const port_of = [](std::string const& address) {
            return static_cast<std::uint16_t>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos ||
            port_of(local) != local_port || port_of(remote) != remote_port) {
            continue;
        }
        kernel_queues_t found;
        found.send = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        found.receive = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        found.established = state == "01";
        return found;
    }
    return {};
}

std::size_t count_of(std::string const& text, std::string const& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class service_load : public testing::Test {
  protected:
    void start(std::vector<std::string> extra = {},
               encwire_test::error_output_t errors = encwire_test::error_output_t::collected) {
        ASSERT_FALSE(tool.empty()) << "usage: encwire_service_load_tests PATH_TO_ENCWIRE";
        std::vector<std::string> args;
        if (std::find(extra.begin(), extra.end(), "--idle-timeout") == extra.end()) {
            args.insert(args.end(), {"--idle-timeout", "1"});
        }
        // As many I/O threads whatever the machine: what the service holds
        // (each thread's buffers, and under ThreadSanitizer its shadow)
        // must not grow with the number of processors.
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) {
            args.insert(args.end(), {"--threads", "2"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        service_ = std::make_unique<encwire_test::service_process_t>(tool, args, 0, errors);
        port_ = service_->port();
        ASSERT_NE(port_, 0) << service_->err();
        endpoint_ = vexo::endpoint_t::ipv4({127, 0, 0, 1}, port_);
    }

    void SetUp() override {
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            requests_.push_back(request_of_kind(kind));
        }
    }

    vexo::connection_t connect() {
        vexo::connection_t connection = sockets_.connect(endpoint_);
        connection.set_receive_timeout(10s);
        connection.set_send_timeout(10s);
        return connection;
    }

    static encwire::reply_t exchange(vexo::connection_t& connection, bytes_t const& request) {
        connection.send_frame(request);
        auto const frame = connection.receive_frame(encwire::reply_limit);
        if (!frame) {
            throw std::runtime_error("the service closed a well-behaved connection");
        }
        return reply_of(*frame);
    }

    // The replies of a quiet single client: the reference.
    std::vector<encwire::reply_t> reference() {
        vexo::connection_t quiet = connect();
        std::vector<encwire::reply_t> expected;
        for (auto const& request : requests_) {
            expected.push_back(exchange(quiet, request));
        }
        return expected;
    }

    // Whether the service closes `connection` (end of stream or reset)
    // within `limit`.
    bool closed_by_service(raw_peer_t& peer, std::chrono::milliseconds limit = 5s) {
        bytes_t ignored;
        return peer.read_to_end(ignored, limit) != raw_peer_t::end_t::timed_out;
    }

    int stop(int signal = SIGTERM) {
        service_->signal(signal);
        return service_->wait(3s);
    }

    vexo::socket_layer_t sockets_;
    std::unique_ptr<encwire_test::service_process_t> service_;
    std::uint16_t port_ = 0;
    vexo::endpoint_t endpoint_;
    std::vector<bytes_t> requests_;
};

TEST_F(service_load, every_request_gets_its_own_reply_among_hostile_peers) {
    start();
    auto const expected = reference();
    EXPECT_EQ(expected[4].text(), "bad encwire::profile_t value 7");
    std::this_thread::sleep_for(100ms);
    std::size_t const descriptors_before = encwire_test::open_descriptors(service_->pid());

    std::size_t const clients = scale("ENCWIRE_LOAD_CLIENTS", 64);
    std::size_t const rounds = scale("ENCWIRE_LOAD_REQUESTS", 1000);
    failures_t failures;
    std::atomic<std::size_t> replies{0};
    // The well-behaved clients hold their connections before the storm
    // below fills the connection cap.
    std::vector<vexo::connection_t> connections;
    for (std::size_t client = 0; client < clients; ++client) {
        connections.push_back(connect());
    }
    std::vector<std::thread> threads;
    for (std::size_t client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            try {
                for (std::size_t i = 0; i < rounds; ++i) {
                    std::size_t const kind = (client * 7 + i) % kinds;
                    if (!same_reply(exchange(connections[client], requests_[kind]),
                                    expected[kind])) {
                        failures.add("client " + std::to_string(client) + " request " +
                                     std::to_string(i) + ": not the reply to its request");
                        return;
                    }
                    ++replies;
                }
            } catch (std::exception const& error) {
                failures.add("client " + std::to_string(client) + ": " + error.what());
            }
        });
    }

    // Hostile peers, alongside.
    threads.emplace_back([&] {
        std::mt19937 random(12345);
        bytes_t noise = message_of_body(bytes_t(100));
        for (std::size_t i = vexo::message_header_size; i < noise.size(); ++i) {
            noise[i] = static_cast<std::uint8_t>(random());
        }
        try {
            vexo::connection_t connection = connect();
            auto const reply = exchange(connection, noise);
            if (reply.ok() || reply.text().rfind("vexo::decode: ", 0) != 0) {
                failures.add("random bytes were not rejected with the codec's message");
            }
            if (!same_reply(exchange(connection, requests_[0]), expected[0])) {
                failures.add("the connection did not go on after random bytes");
            }
        } catch (std::exception const& error) {
            failures.add(std::string("random bytes: ") + error.what());
        }
    });
    threads.emplace_back([&] {
        raw_peer_t peer(port_);
        peer.send({50, 0, 0, 0, 9, 9});
        linger reset{1, 0};  // close with a reset, inside the frame
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    threads.emplace_back([&] {
        std::vector<std::unique_ptr<raw_peer_t>> storm;
        storm.reserve(2000);
        for (int i = 0; i < 2000; ++i) {
            storm.push_back(std::make_unique<raw_peer_t>(port_));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    connections.clear();
    EXPECT_EQ(failures.count(), 0u) << failures.first();
    EXPECT_EQ(replies.load(), clients * rounds);

    // Afterwards: still serving, and every descriptor given back.
    {
        vexo::connection_t after = connect();
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            EXPECT_TRUE(same_reply(exchange(after, requests_[kind]), expected[kind]));
        }
    }
    std::size_t descriptors = 0;
    for (int i = 0; i < 100; ++i) {
        descriptors = encwire_test::open_descriptors(service_->pid());
        if (descriptors == descriptors_before) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(descriptors, descriptors_before);
    EXPECT_EQ(stop(), 0) << service_->err();
}

// One hostile peer (or a few) beside a quiet client: what the peer gets, and
// that the quiet client's round trips stay within milliseconds.
struct hostile_case_t {
    char const* name;
    // Runs the peer against the service's port until `done`; records what
    // went wrong with it.
    std::function<void(std::uint16_t port, std::atomic<bool> const& done, failures_t& failures)>
        peer;
    // A line the service's log must hold afterwards ("" for none).
    char const* logged;
    // The most the service's resident memory may grow meanwhile, in KiB.
    std::size_t most_growth_kib = std::size_t{16} * 1024;
};

std::vector<hostile_case_t> const hostile_cases = {
    {"flooders of tiny frames that never read",
     [](std::uint16_t port, std::atomic<bool> const& done, failures_t&) {
         std::vector<std::unique_ptr<raw_peer_t>> flooders;
         flooders.reserve(8);
         for (int i = 0; i < 8; ++i) {
             flooders.push_back(std::make_unique<raw_peer_t>(port));
         }
         bytes_t const empty_frames(4096, 0);  // 1,024 empty frames
         while (!done) {
             for (auto& flooder : flooders) {
                 flooder->send_some(empty_frames);
             }
             std::this_thread::sleep_for(1ms);
         }
     },
     "similar lines not logged"},
    {"a frame that drips in, a byte at a time",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         raw_peer_t peer(port);
         auto const start = clock_type::now();
         peer.send({100, 0, 0, 0});
         bytes_t got;
         for (int i = 0; i < 30; ++i) {
             if (peer.read(got, 1, 200ms) != raw_peer_t::end_t::timed_out) {
                 // Closed by the frame's deadline: 1 s from its first byte.
                 if (clock_type::now() - start > 2500ms) {
                     failures.add("the drip-fed frame was closed late");
                 }
                 return;
             }
             peer.send_some({1});
         }
         failures.add("a frame that drips in was never closed");
     },
     "a frame did not arrive whole within the idle timeout"},
    {"a slow reader of a pipelined burst",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         // A small receive buffer: the replies wait in the service, not in
         // the kernel, and the service sees them taken slowly.
         raw_peer_t peer(port, 4096);
         bytes_t const one = framed(request_of_kind(0));
         bytes_t burst;
         constexpr std::size_t count = 40000;
         for (std::size_t i = 0; i < count; ++i) {
             burst.insert(burst.end(), one.begin(), one.end());
         }
         std::thread sender([&] { peer.send(burst); });
         bytes_t replies;
         auto const start = clock_type::now();
         std::size_t got = 0;
         while (got < count && clock_type::now() - start < 30s) {
             if (peer.read(replies, 8192, 2s) != raw_peer_t::end_t::bytes) {
                 break;
             }
             got = frames_in(replies).size();
             std::this_thread::sleep_for(10ms);
         }
         sender.join();
         if (got != count) {
             failures.add("the slow reader got " + std::to_string(got) + " of " +
                          std::to_string(count) + " replies");
             return;
         }
         if (clock_type::now() - start < 1200ms) {
             failures.add("the slow reader was not slower than the idle timeout");
         }
         // Still open: taking replies was activity.
         peer.send(one);
         bytes_t last;
         if (peer.read(last, 4096, 2s) != raw_peer_t::end_t::bytes) {
             failures.add("the slow reader was closed as idle");
         }
     },
     ""},
    {"a burst of replies larger than the kernel holds, read after a pause",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         // More replies than the socket buffers hold: the service must stop
         // answering at its cap, then go back to answering as each write
         // drains, until every reply is out.
         raw_peer_t peer(port);
         bytes_t const one = framed(request_of_kind(0));
         bytes_t burst;
         constexpr std::size_t count = 250000;
         burst.reserve(count * one.size());
         for (std::size_t i = 0; i < count; ++i) {
             burst.insert(burst.end(), one.begin(), one.end());
         }
         std::thread sender([&] {
             try {
                 peer.send(burst);
             } catch (std::exception const&) {
                 // Closed by the service: the count below says so.
             }
         });
         std::this_thread::sleep_for(300ms);
         vexo::frame_reader_t reader(encwire::reply_limit);
         bytes_t chunk;
         std::size_t got = 0;
         while (got < count) {
             chunk.clear();
             if (peer.read(chunk, 65536, 2s) != raw_peer_t::end_t::bytes) {
                 break;
             }
             reader.feed(chunk.data(), chunk.size());
             while (reader.next()) {
                 ++got;
             }
             reader.keep_unread();
         }
         sender.join();
         if (got != count) {
             failures.add("the reader after a pause got " + std::to_string(got) + " of " +
                          std::to_string(count) + " replies");
         }
     },
     ""},
    {"valid frames, then an oversized one",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         raw_peer_t peer(port);
         bytes_t stream;
         for (std::size_t kind = 0; kind < 3; ++kind) {
             bytes_t const frame = framed(request_of_kind(kind));
             stream.insert(stream.end(), frame.begin(), frame.end());
         }
         bytes_t const huge = {0, 0, 0, 0x40};  // 1 GiB announced
         stream.insert(stream.end(), huge.begin(), huge.end());
         peer.send(stream);
         bytes_t replies;
         auto const end = peer.read_to_end(replies, 5s);
         if (end != raw_peer_t::end_t::closed) {
             failures.add("the oversized frame did not end in a clean close");
         }
         if (frames_in(replies).size() != 3) {
             failures.add("the replies before the oversized frame were not all sent");
         }
     },
     "refused: vexo: a frame of 1073741824 bytes exceeds the limit of 65536 bytes"},
    {"a peer that sends nothing",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         raw_peer_t peer(port);
         bytes_t ignored;
         if (peer.read_to_end(ignored, 5s) == raw_peer_t::end_t::timed_out) {
             failures.add("a silent peer was not closed");
         }
     },
     "idle for the idle timeout"},
    {"a busy client whose writes straddle frames, for three idle timeouts",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         // Every write ends inside a frame, and each frame is whole within
         // 50 ms of its first byte: no frame is late, and the connection is
         // never idle.
         raw_peer_t peer(port);
         bytes_t const one = framed(request_of_kind(2));
         std::size_t const half = one.size() / 2;
         bytes_t const head(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(half));
         bytes_t tail_and_head(one.begin() + static_cast<std::ptrdiff_t>(half), one.end());
         tail_and_head.insert(tail_and_head.end(), head.begin(), head.end());
         peer.send(head);
         std::size_t sent = 0;
         bytes_t replies;
         for (auto const until = clock_type::now() + 3200ms; clock_type::now() < until;) {
             std::this_thread::sleep_for(40ms);
             peer.send(tail_and_head);
             ++sent;
             if (peer.read(replies, 65536, 1ms) == raw_peer_t::end_t::closed) {
                 failures.add("the straddling client was closed");
                 return;
             }
         }
         while (frames_in(replies).size() < sent &&
                peer.read(replies, 65536, 2s) == raw_peer_t::end_t::bytes) {
         }
         if (frames_in(replies).size() != sent) {
             failures.add("the straddling client got " + std::to_string(frames_in(replies).size()) +
                          " of " + std::to_string(sent) + " replies");
         }
     },
     ""},
    {"a peer that takes nothing, with replies queued in the kernel",
     [](std::uint16_t port, std::atomic<bool> const&, failures_t& failures) {
         // A small receive buffer, filled: the replies wait in the service's
         // send queue, which never shrinks. Closed one idle timeout (1 s)
         // after its last request, not two.
         raw_peer_t peer(port, 4096);
         bytes_t const one = framed(request_of_kind(0));
         bytes_t burst;
         for (int i = 0; i < 2000; ++i) {
             burst.insert(burst.end(), one.begin(), one.end());
         }
         peer.send(burst);
         auto const last_request = clock_type::now();
         std::uint16_t const mine = peer.local_port();
         // Its FIN waits behind the replies the peer does not take: the
         // service's side of the connection says when it closed.
         for (auto const until = last_request + 4s; clock_type::now() < until;) {
             std::this_thread::sleep_for(20ms);
             if (!kernel_queues(port, mine).established) {
                 auto const after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     clock_type::now() - last_request);
                 if (after < 900ms || after > 1700ms) {
                     failures.add("the silent peer was closed after " +
                                  std::to_string(after.count()) + " ms, not one idle timeout");
                 }
                 return;
             }
         }
         failures.add("the silent peer was not closed");
     },
     "idle for the idle timeout"},
    {"one peer that never reads: the kernel's and the service's share",
     [](std::uint16_t port, std::atomic<bool> const& done, failures_t& failures) {
         raw_peer_t flooder(port);
         std::uint16_t const mine = flooder.local_port();
         bytes_t const empty_frames(4096, 0);
         std::size_t most = 0;
         while (!done) {
             flooder.send_some(empty_frames);
             std::this_thread::sleep_for(1ms);
             most = std::max(most, kernel_queues(port, mine).send);
         }
         // SO_SNDBUF of 64 KiB: the kernel doubles it for its bookkeeping,
         // and takes a write while any of that is free, so one more write
         // of at most the 64 KiB reply cap can go past it.
         if (most > std::size_t{192} * 1024) {
             failures.add("the service's send queue to one peer reached " + std::to_string(most) +
                          " bytes");
         }
         if (most == 0) {
             failures.add("no send queue seen: the peer's socket was not found");
         }
     },
     "similar lines not logged",
     // Its unsent replies stay near the 64 KiB cap: this connection alone.
     1024},
};

void PrintTo(hostile_case_t const& c, std::ostream* out) {
    *out << c.name;
}

class service_load_hostile : public service_load,
                             public testing::WithParamInterface<hostile_case_t> {};

TEST_P(service_load_hostile, is_bounded_and_the_quiet_client_waits_milliseconds) {
    hostile_case_t const& c = GetParam();
    start();
    auto const expected = reference();
    std::size_t const memory_before = encwire_test::resident_kib(service_->pid());

    failures_t failures;
    std::atomic<bool> done{false};
    std::thread peer([&] { c.peer(port_, done, failures); });
    // The quiet client, meanwhile: its worst round trip.
    vexo::connection_t quiet = connect();
    auto worst = clock_type::duration::zero();
    auto const until = clock_type::now() + 1500ms;
    for (std::size_t i = 0; clock_type::now() < until; ++i) {
        auto const sent = clock_type::now();
        bool const right = same_reply(exchange(quiet, requests_[i % kinds]), expected[i % kinds]);
        worst = std::max(worst, clock_type::now() - sent);
        ASSERT_TRUE(right) << "request " << i;
        std::this_thread::sleep_for(5ms);
    }
    std::size_t const memory_during = encwire_test::resident_kib(service_->pid());
    done = true;
    peer.join();
    EXPECT_EQ(failures.count(), 0u) << failures.first();

    auto const worst_ms = std::chrono::duration<double, std::milli>(worst).count();
    RecordProperty("quiet_worst_round_trip_ms", std::to_string(worst_ms));
    EXPECT_LT(worst_ms, 250.0) << "a quiet client waited on a hostile peer";
    // Bounded per peer: replies held are capped, and so is a frame held.
    // AddressSanitizer's quarantine keeps freed memory resident, so the bound
    // holds for plain builds only.
#ifndef __SANITIZE_ADDRESS__
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's shadow of what the service touches grows with it:
    // only the loose bound holds.
    std::size_t const most_growth_kib = std::max(c.most_growth_kib, std::size_t{16} * 1024);
#else
    std::size_t const most_growth_kib = c.most_growth_kib;
#endif
    EXPECT_LT(memory_during, memory_before + most_growth_kib) << "KiB resident";
#else
    static_cast<void>(memory_before);
    static_cast<void>(memory_during);
#endif

    EXPECT_EQ(stop(), 0);
    if (*c.logged != '\0') {
        EXPECT_NE(service_->err().find(c.logged), std::string::npos) << service_->err();
    }
}

INSTANTIATE_TEST_SUITE_P(peers, service_load_hostile, testing::ValuesIn(hostile_cases),
                         encwire_test::case_name_t{});

TEST_F(service_load, rejections_from_one_peer_are_logged_at_a_bounded_rate) {
    start();
    {
        raw_peer_t flooder(port_);
        bytes_t const empty_frames(std::size_t{4} * 10000, 0);
        std::thread sender([&] { flooder.send(empty_frames); });
        bytes_t replies;
        while (frames_in(replies).size() < 10000 &&
               flooder.read(replies, 65536, 5s) == raw_peer_t::end_t::bytes) {
        }
        sender.join();
        EXPECT_EQ(frames_in(replies).size(), 10000u);
    }
    EXPECT_EQ(stop(), 0);
    std::string const log = service_->err();
    EXPECT_LE(count_of(log, "rejected a message from"), 10u) << "10,000 rejections in a second";
    EXPECT_NE(log.find("similar lines not logged"), std::string::npos) << log;
}

TEST_F(service_load, the_connection_cap_refuses_the_next_and_frees_a_place_on_close) {
    start({"--max-connections", "2"});
    vexo::connection_t first = connect();
    vexo::connection_t second = connect();
    EXPECT_TRUE(exchange(first, requests_[0]).ok());
    EXPECT_TRUE(exchange(second, requests_[0]).ok());
    {
        raw_peer_t third(port_);
        EXPECT_TRUE(closed_by_service(third)) << "a third connection was served";
    }
    first.close();
    std::this_thread::sleep_for(200ms);
    vexo::connection_t again = connect();
    EXPECT_TRUE(exchange(again, requests_[0]).ok());
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(service_->err().find("2 connections open, the most allowed"), std::string::npos);
}

TEST_F(service_load, out_of_descriptors_it_rests_and_accepts_again_once_one_is_free) {
    start({"--idle-timeout", "30"});  // only the test closes connections
    {
        // A client that comes and goes first: under UBSan, the first check of
        // a type's vtable (here, on the end of a stream) opens a pipe, which a
        // process out of descriptors cannot.
        vexo::connection_t passing = connect();
        EXPECT_TRUE(exchange(passing, requests_[0]).ok());
    }
    // Its descriptor closed, so that none is freed behind the limit below.
    for (auto const until = clock_type::now() + 5s;
         service_->err().find("the client closed it") == std::string::npos &&
         clock_type::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    vexo::connection_t held = connect();
    EXPECT_TRUE(exchange(held, requests_[0]).ok());

    // Room for one more connection only: a new descriptor takes the lowest
    // free number, and the (soft, so given back below) limit is one above it.
    rlimit given_limit{};
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, nullptr, &given_limit), 0);
    rlimit low = given_limit;
    low.rlim_cur = static_cast<rlim_t>(encwire_test::lowest_free_descriptor(service_->pid())) + 1;
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    vexo::connection_t last = connect();
    EXPECT_TRUE(exchange(last, requests_[0]).ok());

    // The next waits in the listen queue, while accepting fails with EMFILE.
    raw_peer_t waiting(port_);
    waiting.send(framed(requests_[1]));
    auto const cpu_before = encwire_test::cpu_time(service_->pid());
    std::this_thread::sleep_for(500ms);
    auto const cpu_used = encwire_test::cpu_time(service_->pid()) - cpu_before;
    EXPECT_LT(cpu_used.count(), 200) << "ms of processor time: spinning on a connection it "
                                        "cannot accept";
    auto const expected = exchange(held, requests_[1]);
    EXPECT_TRUE(expected.ok()) << "the served went on being served";

    bytes_t reply;
    EXPECT_EQ(waiting.read(reply, 4096, 50ms), raw_peer_t::end_t::timed_out)
        << "answered with no descriptor to spare";

    last.close();  // frees the one number below the limit
    while (frames_in(reply).empty() && waiting.read(reply, 4096, 3s) == raw_peer_t::end_t::bytes) {
    }
    ASSERT_EQ(frames_in(reply).size(), 1u) << "not accepted once a descriptor was free\n"
                                           << service_->err();
    EXPECT_TRUE(same_reply(reply_of(frames_in(reply).front()), expected));
    // Its exit needs descriptors too (a sanitizer's report, for one).
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &given_limit, nullptr), 0);
    EXPECT_EQ(stop(), 0) << service_->err();
    EXPECT_NE(service_->err().find("accepting paused: Too many open files"), std::string::npos)
        << service_->err();
}

TEST_F(service_load, a_request_of_exactly_the_limit_is_answered_and_one_byte_more_is_refused) {
    start();
    vexo::connection_t at_limit = connect();
    auto const reply = exchange(
        at_limit, message_of_body(bytes_t(encwire::request_limit - vexo::message_header_size, 0)));
    EXPECT_FALSE(reply.ok()) << "a message of 65,536 bytes, its body zeros, is no session";
    EXPECT_FALSE(reply.text().empty());

    raw_peer_t over(port_);
    over.send({0x01, 0x00, 0x01, 0x00});  // 65537
    EXPECT_TRUE(closed_by_service(over));
    EXPECT_EQ(stop(), 0);
}

TEST_F(service_load, sigterm_under_load_sends_every_reply_then_end_of_stream) {
    start();
    constexpr std::size_t peers = 8;
    std::vector<std::unique_ptr<raw_peer_t>> clients;
    bytes_t const one = framed(request_of_kind(1));
    bytes_t burst;
    for (int i = 0; i < 200; ++i) {
        burst.insert(burst.end(), one.begin(), one.end());
    }
    for (std::size_t i = 0; i < peers; ++i) {
        clients.push_back(std::make_unique<raw_peer_t>(port_));
        clients.back()->send(burst);
    }
    std::this_thread::sleep_for(100ms);  // read by the service, replies on their way
    auto const signalled = clock_type::now();
    service_->signal(SIGTERM);
    for (auto& client : clients) {
        bytes_t replies;
        EXPECT_EQ(client->read_to_end(replies, 5s), raw_peer_t::end_t::closed)
            << "a reset, or no end of stream";
        EXPECT_EQ(frames_in(replies).size(), 200u);
        client.reset();  // so the drain ends here, not at its deadline
    }
    // The end of stream follows the replies; it does not wait for the
    // drain's deadline (0.9 s) to close the connections.
    EXPECT_LT(clock_type::now() - signalled, 600ms);
    EXPECT_EQ(service_->wait(3s), 0) << service_->err();
    EXPECT_LT(clock_type::now() - signalled, 1500ms);
}

TEST_F(service_load, a_peer_held_at_the_reply_cap_gets_every_frame_read_answered_on_sigterm) {
    start();
    // A peer that sends far more than it reads: the service stops reading
    // at its reply cap, with whole frames read and not yet answered.
    raw_peer_t peer(port_, 4096);
    std::uint16_t const mine = peer.local_port();
    std::vector<bytes_t> frames;
    bytes_t stream;
    for (std::size_t i = 0; i < 30000; ++i) {
        frames.push_back(framed(request_of_kind(i % kinds)));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    std::size_t const sent = peer.send_some(stream);
    // What the service read: what was sent less what waits in the kernel,
    // on either side; once the service stops at its cap it holds still,
    // which a loaded machine may take a while to reach: looked at until
    // it reads the same for 300 ms.
    auto const queued = [&] {
        return kernel_queues(port_, mine).receive + kernel_queues(mine, port_).send;
    };
    std::size_t waiting = queued();
    auto still_since = clock_type::now();
    auto const until = still_since + 20s;
    while (clock_type::now() - still_since < 300ms && clock_type::now() < until) {
        std::this_thread::sleep_for(25ms);
        std::size_t const now_waiting = queued();
        if (now_waiting != waiting) {
            waiting = now_waiting;
            still_since = clock_type::now();
        }
    }
    ASSERT_GT(sent, waiting) << "nothing was read";
    std::size_t read_bytes = sent - waiting;
    std::size_t read_frames = 0;
    for (auto const& frame : frames) {
        if (read_bytes < frame.size()) {
            break;
        }
        read_bytes -= frame.size();
        ++read_frames;
    }
    ASSERT_GT(waiting, 0u) << "the service was not held at its cap";

    service_->signal(SIGTERM);
    bytes_t replies;
    EXPECT_EQ(peer.read_to_end(replies, 5s), raw_peer_t::end_t::closed);
    auto const got = frames_in(replies);
    EXPECT_EQ(got.size(), read_frames) << "every frame read, and no other, is answered\n"
                                       << service_->err();
    for (std::size_t i = 1; i < got.size(); i += 997) {
        // In request order: each reply is its request's kind's.
        EXPECT_TRUE(same_reply(reply_of(got[i]), reply_of(got[i % kinds]))) << "reply " << i;
    }
    EXPECT_EQ(service_->wait(3s), 0) << service_->err();
}

TEST_F(service_load, sigterm_the_moment_listening_on_is_read_drains_and_exits_0) {
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        port_ = 0;
        start();
        service_->signal(SIGTERM);
        ASSERT_EQ(service_->wait(3s), 0) << service_->err();
        EXPECT_NE(service_->err().find("stopped"), std::string::npos) << service_->err();
    }
}

TEST_F(service_load, sighup_is_logged_and_ignored) {
    start();
    service_->signal(SIGHUP);
    vexo::connection_t after = connect();
    EXPECT_TRUE(exchange(after, requests_[0]).ok());
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(service_->err().find("SIGHUP: ignored, the service goes on"), std::string::npos)
        << service_->err();
}

TEST_F(service_load, a_refused_frame_lingers_without_spinning) {
    start();
    raw_peer_t peer(port_);
    bytes_t stream = framed(request_of_kind(0));
    stream.insert(stream.end(), {0, 0});  // a header begun: its frame's clock runs
    peer.send(stream);
    std::this_thread::sleep_for(600ms);
    peer.send({0, 0x40});  // 1 GiB announced, refused with the frame's clock still running
    // The reply, then end of stream; the peer neither reads more nor closes,
    // so the service lingers for its second, and the frame's deadline
    // passes meanwhile: nothing to act on once the frame is refused.
    bytes_t replies;
    while (frames_in(replies).empty() && peer.read(replies, 4096, 2s) == raw_peer_t::end_t::bytes) {
    }
    ASSERT_EQ(frames_in(replies).size(), 1u);
    auto const cpu_before = encwire_test::cpu_time(service_->pid());
    std::this_thread::sleep_for(800ms);
    auto const cpu_used = encwire_test::cpu_time(service_->pid()) - cpu_before;
    EXPECT_LT(cpu_used.count(), 100) << "ms of processor time while one connection lingers";
    EXPECT_EQ(stop(), 0);
}

TEST_F(service_load, the_per_peer_cap_refuses_an_address_past_it_and_not_the_others) {
    start({"--max-connections-per-peer", "2"});
    vexo::connection_t first = connect();
    vexo::connection_t second = connect();
    EXPECT_TRUE(exchange(first, requests_[0]).ok());
    EXPECT_TRUE(exchange(second, requests_[0]).ok());
    {
        raw_peer_t third(port_);
        EXPECT_TRUE(closed_by_service(third)) << "a third connection from 127.0.0.1 was served";
    }
    // Another address has places of its own.
    raw_peer_t other(port_, 0, 2);
    ASSERT_TRUE(other.connected());
    other.send(framed(requests_[0]));
    bytes_t reply;
    EXPECT_EQ(other.read(reply, 4096, 2s), raw_peer_t::end_t::bytes) << "127.0.0.2 was refused";
    first.close();
    std::this_thread::sleep_for(200ms);
    vexo::connection_t again = connect();
    EXPECT_TRUE(exchange(again, requests_[0]).ok());
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(service_->err().find("2 connections open from 127.0.0.1, the most allowed per peer"),
              std::string::npos)
        << service_->err();
}

TEST_F(service_load, one_address_opening_and_closing_is_logged_at_a_bounded_rate) {
    start();
    for (int i = 0; i < 200; ++i) {
        vexo::connection_t connection = connect();
        EXPECT_TRUE(exchange(connection, requests_[0]).ok());
    }
    EXPECT_EQ(stop(), 0);
    std::string const log = service_->err();
    EXPECT_LE(count_of(log, "opened 127.0.0.1:") + count_of(log, "closed 127.0.0.1:"), 30u) << log;
    EXPECT_NE(log.find("similar lines not logged"), std::string::npos) << log;
}

TEST_F(service_load, a_second_signal_during_the_drain_exits_at_once) {
    start();
    // A peer that never reads: its replies keep the drain waiting.
    raw_peer_t stuck(port_);
    std::atomic<bool> done{false};
    std::thread flood([&] {
        bytes_t const frames(4096, 0);
        while (!done) {
            stuck.send_some(frames);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    service_->signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    auto const second = clock_type::now();
    service_->signal(SIGINT);
    EXPECT_EQ(service_->wait(3s), 0) << service_->err();
    EXPECT_LT(clock_type::now() - second, 500ms);
    done = true;
    flood.join();
}

TEST_F(service_load, output_going_away_or_stalling_ends_the_log_not_the_service) {
    for (auto const errors :
         {encwire_test::error_output_t::closed, encwire_test::error_output_t::stalled}) {
        SCOPED_TRACE(errors == encwire_test::error_output_t::closed ? "closed" : "stalled");
        port_ = 0;
        start({}, errors);
        auto const expected = reference();
        // Thousands of log lines: connections opened and closed, rejections.
        for (int i = 0; i < 600; ++i) {
            vexo::connection_t connection = connect();
            EXPECT_TRUE(same_reply(exchange(connection, requests_[4]), expected[4]));
        }
        {
            vexo::connection_t after = connect();
            EXPECT_TRUE(same_reply(exchange(after, requests_[0]), expected[0]));
        }
        // No connection is left to drain, so the exit waits for the log alone,
        // which has a grace of 100 ms whatever its output does.
        auto const signalled = clock_type::now();
        EXPECT_EQ(stop(), 0);
        EXPECT_LT(clock_type::now() - signalled, 1500ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc == 2) {
        tool = argv[1];
    }
    // Thousands of connections at once: take what the system allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
