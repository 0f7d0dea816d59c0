// `encwire serve` as a separate process under a crowd of well-behaved clients
// and a few hostile peers, over loopback: every request gets exactly its own
// reply, hostile peers are closed, descriptors come back, SIGTERM ends it.
//
//   encwire_service_load_tests PATH_TO_ENCWIRE
//   ENCWIRE_LOAD_CLIENTS / ENCWIRE_LOAD_REQUESTS scale it (64 and 1000).

#include <encwire/encwire.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/network_error.hpp>
#include <vexo/socket_layer.hpp>

#include "protocol.hpp"
#include "support/process.hpp"

namespace {

using encwire_tool::bytes_t;
using namespace std::chrono_literals;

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
    return vexo::encode(p);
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
    std::size_t count() const { return count_; }
    std::string first() const { return first_; }

  private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::string first_;
};

class service_load : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tool.empty()) << "usage: encwire_service_load_tests PATH_TO_ENCWIRE";
        service_ = std::make_unique<encwire_test::child_process>(
            std::vector<std::string>{tool, "serve", "--port", "0", "--idle-timeout", "1"});
        for (int i = 0; i < 2 && endpoint_ == vexo::endpoint_t(); ++i) {
            std::string const line = service_->read_line();
            auto const at = line.find("listening on 127.0.0.1:");
            if (at != std::string::npos) {
                auto const port = std::stoul(line.substr(at + 23));
                endpoint_ =
                    vexo::endpoint_t::ipv4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
            }
        }
        ASSERT_NE(endpoint_, vexo::endpoint_t()) << service_->err();
    }

    vexo::connection_t connect() {
        vexo::connection_t connection = sockets_.connect(endpoint_);
        connection.set_receive_timeout(10s);
        return connection;
    }

    encwire_tool::reply_t exchange(vexo::connection_t& connection, bytes_t const& request) {
        connection.send_frame(request);
        auto const frame = connection.receive_frame(encwire_tool::reply_limit);
        if (!frame) {
            throw std::runtime_error("the service closed a well-behaved connection");
        }
        return encwire_tool::parse_reply(*frame);
    }

    // Whether the service closes `connection` within its receive timeout.
    static bool closed_by_service(vexo::connection_t& connection) {
        try {
            return !connection.receive_frame(encwire_tool::reply_limit).has_value();
        } catch (vexo::network_error_t const& error) {
            return error.code() == std::errc::connection_reset;
        }
    }

    int raw_connect() const {
        int const s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint_.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    vexo::socket_layer_t sockets_;
    std::unique_ptr<encwire_test::child_process> service_;
    vexo::endpoint_t endpoint_;
};

TEST_F(service_load, every_request_gets_its_own_reply_among_hostile_peers) {
    // The replies of a quiet single client are the reference.
    std::vector<bytes_t> requests;
    std::vector<encwire_tool::reply_t> expected;
    {
        vexo::connection_t quiet = connect();
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            requests.push_back(request_of_kind(kind));
            expected.push_back(exchange(quiet, requests.back()));
            EXPECT_EQ(expected.back().accepted, kind % 5 != 4);
        }
        EXPECT_EQ(expected[4].rejection, "bad encwire::profile_t value 7");
    }
    std::this_thread::sleep_for(100ms);
    std::size_t const descriptors_before = encwire_test::open_descriptors(service_->pid());

    std::size_t const clients = scale("ENCWIRE_LOAD_CLIENTS", 64);
    std::size_t const rounds = scale("ENCWIRE_LOAD_REQUESTS", 1000);
    failures_t failures;
    std::atomic<std::size_t> replies{0};
    std::vector<std::thread> threads;
    for (std::size_t client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            try {
                vexo::connection_t connection = connect();
                for (std::size_t i = 0; i < rounds; ++i) {
                    std::size_t const kind = (client * 7 + i) % kinds;
                    encwire_tool::reply_t const reply = exchange(connection, requests[kind]);
                    if (reply.accepted != expected[kind].accepted ||
                        reply.headers != expected[kind].headers ||
                        reply.rejection != expected[kind].rejection) {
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
        vexo::connection_t greedy = connect();
        std::uint8_t const huge[] = {0, 0, 0, 0x40};  // 1 GiB announced
        greedy.send_all(huge, sizeof huge);
        if (!closed_by_service(greedy)) {
            failures.add("a frame announcing 1 GiB was not refused");
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(12345);
        bytes_t noise(100);
        for (auto& byte : noise) {
            byte = static_cast<std::uint8_t>(random());
        }
        try {
            vexo::connection_t connection = connect();
            auto const reply = exchange(connection, noise);
            if (reply.accepted || reply.rejection.rfind("vexo::decode: ", 0) != 0) {
                failures.add("random bytes were not rejected with the codec's message");
            }
            if (exchange(connection, requests[0]).headers != expected[0].headers) {
                failures.add("the connection did not go on after random bytes");
            }
        } catch (std::exception const& error) {
            failures.add(std::string("random bytes: ") + error.what());
        }
    });
    threads.emplace_back([&] {
        vexo::connection_t half = connect();
        std::uint8_t const partial[] = {100, 0, 0, 0, 1, 2, 3};
        half.send_all(partial, sizeof partial);
        vexo::connection_t silent = connect();
        if (!closed_by_service(half)) {
            failures.add("half a frame and silence was not closed");
        }
        if (!closed_by_service(silent)) {
            failures.add("a silent connection was not closed");
        }
    });
    threads.emplace_back([&] {
        int const s = raw_connect();
        std::uint8_t const partial[] = {50, 0, 0, 0, 9, 9};
        [[maybe_unused]] auto const sent = ::send(s, partial, sizeof partial, MSG_NOSIGNAL);
        linger reset{1, 0};  // close with a reset, inside the frame
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(s);
    });
    threads.emplace_back([&] {
        std::vector<int> storm;
        storm.reserve(2000);
        for (int i = 0; i < 2000; ++i) {
            storm.push_back(raw_connect());
        }
        for (int s : storm) {
            if (s >= 0) {
                ::close(s);
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.count(), 0u) << failures.first();
    EXPECT_EQ(replies.load(), clients * rounds);

    // Afterwards: still serving, and every descriptor given back.
    {
        vexo::connection_t after = connect();
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            auto const reply = exchange(after, requests[kind]);
            EXPECT_EQ(reply.headers, expected[kind].headers);
            EXPECT_EQ(reply.rejection, expected[kind].rejection);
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

    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(2s), 0) << service_->err();
}

TEST_F(service_load, sigint_ends_it_with_exit_0_while_clients_are_connected) {
    vexo::connection_t connection = connect();
    EXPECT_TRUE(exchange(connection, request_of_kind(0)).accepted);
    service_->signal(SIGINT);
    EXPECT_EQ(service_->wait(2s), 0) << service_->err();
    EXPECT_TRUE(closed_by_service(connection));
    EXPECT_NE(service_->err().find("stopped"), std::string::npos);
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
    return RUN_ALL_TESTS();
}
