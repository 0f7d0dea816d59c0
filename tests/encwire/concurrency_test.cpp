// Many threads at once through every operation of the library, on objects of
// their own, each result checked. Run under ThreadSanitizer by CI.

#include <encwire/encwire.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/parse_error.hpp>

namespace {

// With 4 threads of 4000 rounds, thread * rounds + round runs from 0 to 15999, so each pair of
// thread and round has a number of its own.
constexpr int thread_count = 4;
constexpr int rounds = 4000;

// One round of every operation; counts the results that were wrong.
int one_round(int thread, int round, std::vector<vexo::endpoint_t> const& expected_endpoints) {
    int wrong = 0;
    // Wrong results are only counted here; the test thread checks the sum after the joins.
    auto expect = [&wrong](bool ok) { wrong += ok ? 0 : 1; };

    // Runs from 10 to 1009, past SCREEN_CONTENT at 9, so it names no profile. Thread 1 in round 5
    // gives 4005 % 1000 = 5, so 15.
    int const unknown = 10 + (thread * rounds + round) % 1000;
    expect(encwire::to_string(encwire::profile_t::FORMAT_RANGE_EXTENSIONS) ==
           "FORMAT_RANGE_EXTENSIONS");
    expect(encwire::to_string(static_cast<encwire::profile_t>(unknown)) ==
           "unknown encwire::profile_t value " + std::to_string(unknown));
    expect(vexo::enum_mapping_t<encwire::profile_t>::from_underlying(9) ==
           encwire::profile_t::SCREEN_CONTENT);
    try {
        vexo::enum_mapping_t<encwire::profile_t>::from_underlying(unknown);
        // Reached only when the bad value was accepted without an exception, which counts as a
        // wrong result.
        expect(false);
    } catch (vexo::parse_error_t const& error) {
        expect(error.what() == "bad encwire::profile_t value " + std::to_string(unknown));
    }

    encwire::session_params_t params;
    // Round and thread both go into the object, so data mixed in from another thread's object
    // would break the comparisons below.
    params.opt_u32_6 = static_cast<std::uint32_t>(round);
    params.u16_value = static_cast<std::uint16_t>(thread);
    encwire::session_params_t const params_copy = params;
    expect(params_copy == params);
    expect(vexo::decode<encwire::session_params_t>(vexo::encode(params)) == params);

    encwire::sample_headers_t headers;
    // 0 to 299 copies of the thread's number; rounds 0, 300, 600 and so on cover the empty header.
    headers.header_2.assign(static_cast<std::size_t>(round % 300),
                            static_cast<std::uint8_t>(thread));
    encwire::sample_headers_t const headers_copy = headers;
    expect(headers_copy == headers);
    expect(vexo::decode<encwire::sample_headers_t>(vexo::encode(headers)) == headers);

    // The resolver is slow next to the rest: every tenth round.
    if (round % 10 == 0) {
        vexo::socket_layer_t sockets;
        // Compares with a list taken before the threads started, so the machine's interfaces must
        // not change while the test runs.
        expect(encwire::default_endpoints(sockets) == expected_endpoints);
    }
    return wrong;
}

TEST(concurrency, every_operation_from_several_threads) {
    vexo::socket_layer_t sockets;
    // Filled before the first thread starts and only read afterwards, so the threads share it
    // without a lock.
    std::vector<vexo::endpoint_t> const expected_endpoints =
        vexo::local_interfaces(sockets, encwire::default_port);

    std::atomic<int> wrong{0};
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (int thread = 0; thread < thread_count; ++thread) {
        // The loop variable is captured by value because it changes while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                wrong += one_round(thread, round, expected_endpoints);
                ++completed;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Shows that the rounds really ran: without it, threads that did nothing would also leave zero
    // wrong results.
    EXPECT_EQ(completed.load(), thread_count * rounds);
}

}  // namespace
