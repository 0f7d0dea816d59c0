// encwire::client_t against `encwire serve` as a separate process: every
// reply it hands out answers the request it was given, whatever timeouts
// and stalls came before.
//
//   encwire_client_service_tests PATH_TO_ENCWIRE

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/message.hpp>
#include <vexo/network_error.hpp>

#include "support/service_process.hpp"

namespace {

using namespace std::chrono_literals;

std::string tool;

// Whether every thread of process `pid` is stopped: kill(2) returns before a
// SIGSTOP takes hold, and until then a thread of the service may still
// answer.
bool every_thread_stopped(pid_t pid) {
    std::filesystem::path const tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "TID (NAME) STATE ...": the name may hold spaces and parentheses.
        auto const name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= line.size() ||
            line[name_end + 2] != 'T') {
            return false;
        }
    }
    return !error;
}

encwire::session_params_t params_of_width(std::uint16_t width) {
    encwire::session_params_t params;
    params.common.width = width;
    return params;
}

class client_against_service : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tool.empty()) << "usage: encwire_client_service_tests PATH_TO_ENCWIRE";
        ASSERT_NO_FATAL_FAILURE(start_service("0"));
    }

    // `encwire serve` on `port`, "0" for a free one; address_ is where it
    // listens on 127.0.0.1.
    void start_service(std::string const& port) {
        service_ = std::make_unique<encwire_test::service_process_t>(
            tool, std::vector<std::string>{"--threads", "1"},
            static_cast<std::uint16_t>(std::stoul(port)));
        address_.clear();
        ASSERT_NE(service_->port(), 0) << service_->err();
        address_ = service_->address();
    }

    // Ends the service with `signal` (SIGTERM drains, SIGKILL drops).
    void end_service(int signal) {
        service_->signal(signal);
        int const code = service_->wait();
        EXPECT_EQ(code, signal == SIGTERM ? 0 : 128 + signal) << service_->err();
        service_.reset();
    }

    // The same service again, on the same port, as a restart brings it.
    void restart_service() { ASSERT_NO_FATAL_FAILURE(start_service(port())); }

    std::string port() const { return address_.substr(address_.rfind(':') + 1); }

    void TearDown() override {
        if (service_) {
            service_->signal(SIGCONT);
            service_->signal(SIGTERM);
            EXPECT_EQ(service_->wait(), 0) << service_->err();
        }
    }

    void stop_service() {
        service_->signal(SIGSTOP);
        auto const give_up = std::chrono::steady_clock::now() + 10s;
        while (!every_thread_stopped(service_->pid())) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the service did not stop";
            std::this_thread::sleep_for(1ms);
        }
    }

    // The service's answer to `params` on a connection of its own.
    encwire::sample_headers_t reference(encwire::session_params_t const& params) {
        encwire::client_t fresh(address_, 5s);
        encwire::reply_t const reply = fresh.request(params);
        EXPECT_TRUE(reply.ok()) << reply.text();
        return reply.headers();
    }

    std::unique_ptr<encwire_test::service_process_t> service_;
    std::string address_;
};

// The service stalls past a request's timeout, then answers it: that late
// reply must not be taken for the next request's.
TEST_F(client_against_service,
       a_reply_that_comes_after_its_timeout_never_answers_the_next_request) {
    auto const a = params_of_width(1111);
    auto const b = params_of_width(2222);
    auto const expected_b = reference(b);
    ASSERT_NE(reference(a), expected_b) << "the requests must get different replies";

    encwire::client_t client(address_, 300ms);
    ASSERT_TRUE(client.request(a).ok());  // connected, in step
    ASSERT_NO_FATAL_FAILURE(stop_service());
    try {
        client.request(a);
        ADD_FAILURE() << "a stopped service answered";
    } catch (vexo::network_error_t const& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
    }
    service_->signal(SIGCONT);  // the late reply to a is now on its way
    client.set_timeout(5s);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        encwire::reply_t const reply = client.request(b);
        ASSERT_TRUE(reply.ok()) << reply.text();
        EXPECT_EQ(reply.headers(), expected_b);
    }
}

TEST_F(client_against_service, every_timeout_that_means_no_limit_or_a_long_one_is_served) {
    struct case_t {
        char const* name;
        std::chrono::milliseconds timeout;
    };
    case_t const cases[] = {
        {"zero: no limit", 0ms},
        {"more than the clock holds", std::chrono::milliseconds::max()},
        {"a year", std::chrono::hours(24 * 365)},
        {"five seconds", 5s},
    };
    auto const params = params_of_width(3840);
    auto const expected = reference(params);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire::client_t client(address_, c.timeout);
        for (int i = 0; i < 2; ++i) {
            encwire::reply_t const reply = client.request(params);
            ASSERT_TRUE(reply.ok()) << reply.text();
            EXPECT_EQ(reply.headers(), expected);
        }
    }
}

// Peers of other versions, through the real client and the real service:
// a newer client's request is served by the members this build knows; a
// request at a version it cannot read, or without any header (a client of
// protocol version 1), gets an answer that client reads, never a misread.
TEST_F(client_against_service, peers_of_other_versions_are_served_or_told_by_the_rule) {
    auto const params = params_of_width(2560);
    auto const expected = reference(params);
    vexo::bytes_t const current = [&] {
        vexo::bytes_t message;
        vexo::encode_message_into(message, params);
        return message;
    }();
    auto with_header = [&current](std::function<void(vexo::message_header_t&)> const& edit,
                                  vexo::bytes_t const& extra = {}) {
        vexo::bytes_t message = current;
        message.insert(message.end(), extra.begin(), extra.end());
        auto header = vexo::read_message_header({current.data(), current.size()});
        header.body_size += static_cast<std::uint32_t>(extra.size());
        edit(header);
        vexo::write_message_header(message.data(), header);
        return message;
    };
    encwire::client_t client(address_, 5s);

    // The version after this build's added a member at the end: an optional
    // u32, present.
    std::uint16_t const own = vexo::message_traits_t<encwire::session_params_t>::version;
    vexo::bytes_t const newer = with_header(
        [own](auto& h) {
            h.version = static_cast<std::uint16_t>(own + 1);
            h.fingerprint = 0x12345678;
        },
        {1, 7, 0, 0, 0});
    encwire::reply_t const served = client.request_raw(newer.data(), newer.size());
    ASSERT_TRUE(served.ok()) << served.text();
    EXPECT_EQ(served.headers(), expected);

    struct case_t {
        char const* name;
        vexo::bytes_t payload;
        std::string said;  // the start of what the client raises
    };
    case_t const cases[] = {
        {"the same version, another layout", with_header([](auto& h) { h.fingerprint ^= 1; }),
         "vexo: message type 1 version " + std::to_string(own) + " has the layout fingerprint"},
        {"version 0", with_header([](auto& h) { h.version = 0; }),
         "vexo: message type 1 version 0 is no version"},
        {"a client of protocol version 1", vexo::encode(params),
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does; this client speaks version 2: it answered \"encwire: this service "
         "speaks protocol version 2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            client.request_raw(c.payload.data(), c.payload.size());
            ADD_FAILURE() << "served";
        } catch (encwire::version_not_supported_error_t const& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.said, 0), 0u) << error.what();
        }
        // The connection goes on.
        encwire::reply_t const again = client.request(params);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.headers(), expected);
    }
}

// A rolling restart under a long-lived client: the service goes away (drained
// by SIGTERM, or killed) and comes back on its port. A client that finds
// its kept connection closed connects again before sending, so a restart
// done between two requests costs no retry, even for a request that may not
// be repeated; one that comes while the service is down is tried again until
// it is back.
TEST_F(client_against_service, a_restart_between_two_requests_is_ridden_through) {
    struct case_t {
        char const* name;
        int signal;
        bool request_while_down;  // else the restart is done before it
    };
    case_t const cases[] = {
        {"drained, back before the request", SIGTERM, false},
        {"killed, back before the request", SIGKILL, false},
        {"drained, back while the request waits", SIGTERM, true},
        {"killed, back while the request waits", SIGKILL, true},
    };
    auto const params = params_of_width(1280);
    auto const expected = reference(params);
    encwire::retry_policy_t policy;
    policy.attempts = 100;
    policy.initial_backoff = 20ms;
    policy.max_backoff = 200ms;
    policy.deadline = 20s;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        encwire::client_t client(address_, 5s, policy);
        ASSERT_TRUE(client.request(params).ok());
        ASSERT_NO_FATAL_FAILURE(end_service(c.signal));
        std::optional<encwire::reply_t> reply;
        if (c.request_while_down) {
            auto pending = std::async(std::launch::async, [&] {
                return client.request(params, encwire::repeat_t::safe);
            });
            std::this_thread::sleep_for(300ms);  // refused meanwhile
            ASSERT_NO_FATAL_FAILURE(restart_service());
            reply.emplace(pending.get());
            EXPECT_GT(client.last_attempts(), 1u);
        } else {
            ASSERT_NO_FATAL_FAILURE(restart_service());
            reply.emplace(client.request(params));
            EXPECT_EQ(client.last_attempts(), 1u);
        }
        ASSERT_TRUE(reply->ok()) << reply->text();
        EXPECT_EQ(reply->headers(), expected);
    }
}

// A client made while the service is down (refused) connects once it is up,
// within the policy's deadline.
TEST_F(client_against_service, a_client_made_before_the_service_is_up_connects_when_it_is) {
    auto const params = params_of_width(720);
    auto const expected = reference(params);
    ASSERT_NO_FATAL_FAILURE(end_service(SIGTERM));
    encwire::retry_policy_t policy;
    policy.attempts = 100;
    policy.initial_backoff = 20ms;
    policy.max_backoff = 200ms;
    policy.deadline = 20s;
    auto made =
        std::async(std::launch::async, [&] { return encwire::client_t(address_, 5s, policy); });
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(restart_service());
    encwire::client_t client = made.get();
    EXPECT_GT(client.last_attempts(), 1u);
    encwire::reply_t const reply = client.request(params);
    ASSERT_TRUE(reply.ok()) << reply.text();
    EXPECT_EQ(reply.headers(), expected);
}

// Not every failure is worth another attempt: a rejection is the service's
// answer about the session, and a safe request it rejects is not sent again.
TEST_F(client_against_service, a_rejection_from_the_service_is_not_retried) {
    encwire::retry_policy_t policy;
    policy.attempts = 5;
    encwire::client_t client(address_, 5s, policy);
    auto params = params_of_width(1920);
    params.profile = static_cast<encwire::profile_t>(7);  // no profile
    encwire::reply_t const reply = client.request(params, encwire::repeat_t::safe);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.text(), "bad encwire::profile_t value 7");
    EXPECT_EQ(client.last_attempts(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc == 2) {
        tool = argv[1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
