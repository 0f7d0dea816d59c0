// The service's log: it drops what it cannot hold and says how much, and a
// peer's lines are let through at a bounded rate.

#include <tools/log.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

// Everything readable from `fd` now.
std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

TEST(log, lines_past_its_capacity_are_dropped_and_counted) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    encwire_test::descriptor_t const read_end(ends[0]);
    encwire_test::descriptor_t const write_end(ends[1]);
    // A full pipe: the writer waits, and the queue fills.
    std::string const filler(65536, 'x');
    while (::write(write_end.get(), filler.data(), filler.size()) > 0) {
    }
    std::string text;
    {
        encwire_tool::log_t log(write_end.get(), 100);
        for (int i = 0; i < 10; ++i) {
            log.line("line " + std::to_string(i) + " of twenty-seven bytes");
        }
        // Room again: the lines held go out, and the notice before the next line.
        text = drain(read_end.get());
        std::this_thread::sleep_for(300ms);
        text += drain(read_end.get());
        log.line("after");
        log.finish(std::chrono::steady_clock::now() + 2s);
    }
    text += drain(read_end.get());
    // Every line was written or counted, and most were dropped: at most the
    // queue's 100 bytes and the line in the writer's hands went out.
    std::size_t written = 0;
    for (int i = 0; i < 10; ++i) {
        written += text.find("line " + std::to_string(i) + " of") != std::string::npos ? 1U : 0U;
    }
    EXPECT_LE(written, 4u) << text;
    EXPECT_NE(text.find(std::to_string(10 - written) +
                        " log lines dropped: standard error was slow\nafter\n"),
              std::string::npos)
        << text;
}

TEST(log, lines_dropped_at_the_end_are_counted_at_the_finish) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    encwire_test::descriptor_t const read_end(ends[0]);
    encwire_test::descriptor_t const write_end(ends[1]);
    std::string const filler(65536, 'x');
    while (::write(write_end.get(), filler.data(), filler.size()) > 0) {
    }
    std::string text;
    {
        encwire_tool::log_t log(write_end.get(), 100);
        for (int i = 0; i < 10; ++i) {
            log.line("line " + std::to_string(i) + " of twenty-seven bytes");
        }
        // No line follows the drops: the finish says how many there were.
        std::thread reader([&] {
            for (int i = 0; i < 20; ++i) {
                text += drain(read_end.get());
                std::this_thread::sleep_for(50ms);
            }
        });
        log.finish(std::chrono::steady_clock::now() + 2s);
        reader.join();
    }
    text += drain(read_end.get());
    EXPECT_NE(text.find(" log lines dropped: standard error was slow\n"), std::string::npos)
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

}  // namespace
