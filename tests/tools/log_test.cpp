// The service's log: it drops what it cannot hold and says how much, and a
// peer's lines are let through at a bounded rate.

#include <tools/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// Each style and level as a line: the time in UTC with milliseconds, the
// level, and in the journal its priority first; JSON lines parse, whatever
// bytes the text holds.
TEST(log, lines_carry_their_time_and_level_in_each_style) {
    using encwire::log_level_t;
    using encwire_tool::log_format_t;
    // 2024-05-01T12:00:00.123Z
    auto const time =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    struct case_t {
        encwire_tool::log_style_t style;
        log_level_t level;
        std::string text;
        std::string line;
    };
    case_t const cases[] = {
        {{log_format_t::text, false},
         log_level_t::info,
         "opened",
         "2024-05-01T12:00:00.123Z info: opened"},
        {{log_format_t::text, true},
         log_level_t::debug,
         "a",
         "<7>2024-05-01T12:00:00.123Z debug: a"},
        {{log_format_t::text, true}, log_level_t::info, "a", "<6>2024-05-01T12:00:00.123Z info: a"},
        {{log_format_t::text, true},
         log_level_t::warning,
         "a",
         "<4>2024-05-01T12:00:00.123Z warning: a"},
        {{log_format_t::text, true},
         log_level_t::error,
         "a",
         "<3>2024-05-01T12:00:00.123Z error: a"},
        {{log_format_t::json, true},
         log_level_t::warning,
         "say \"hi\"\n",
         R"({"time":"2024-05-01T12:00:00.123Z","level":"warning","message":"say \"hi\"\n"})"},
        {{log_format_t::json, false},
         log_level_t::info,
         std::string("bad \xff byte"),
         "{\"time\":\"2024-05-01T12:00:00.123Z\",\"level\":\"info\",\"message\":\"bad \xef\xbf\xbd "
         "byte\"}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(encwire_tool::format_line(c.style, c.level, c.text, time), c.line);
    }
}

// A line's fields are keys of their own in JSON, each only when the line has
// it; a text line stays as it was.
TEST(log, json_lines_carry_their_fields_as_keys_and_text_lines_do_not_change) {
    using encwire::log_level_t;
    using encwire_tool::log_format_t;
    auto const time =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    encwire::log_fields_t fields;
    fields.event = "answered";
    fields.peer = "127.0.0.1:4000";
    fields.profile = encwire::profile_t::MAIN10;
    fields.outcome = "answered";
    fields.latency = std::chrono::microseconds(1500);
    EXPECT_EQ(encwire_tool::format_line({log_format_t::json, false}, log_level_t::debug, "a", time,
                                        fields),
              R"({"time":"2024-05-01T12:00:00.123Z","level":"debug","message":"a",)"
              R"("event":"answered","peer":"127.0.0.1:4000","profile":2,"outcome":"answered",)"
              R"("latency":0.0015})");
    encwire::log_fields_t refused;
    refused.event = "closed";
    refused.reason = "TLS handshake failed";
    refused.tls_subject = R"(O=t\x0a,CN="e")";  // escaped by the server, then by JSON
    EXPECT_EQ(encwire_tool::format_line({log_format_t::json, false}, log_level_t::info, "b", time,
                                        refused),
              R"({"time":"2024-05-01T12:00:00.123Z","level":"info","message":"b",)"
              R"("event":"closed","reason":"TLS handshake failed",)"
              R"("tls_subject":"O=t\\x0a,CN=\"e\""})");
    EXPECT_EQ(encwire_tool::format_line({log_format_t::text, false}, log_level_t::info, "b", time,
                                        refused),
              "2024-05-01T12:00:00.123Z info: b");
}

// The journal is told by JOURNAL_STREAM naming standard error itself: a
// variable inherited by a process whose standard error went elsewhere is
// not taken for it.
TEST(log, the_journal_is_standard_error_only_when_the_variable_names_it) {
    struct stat status {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
    std::string const own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    struct case_t {
        char const* value;  // nullptr: unset
        bool journal;
    };
    std::string const other =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    case_t const cases[] = {{nullptr, false},
                            {own.c_str(), true},
                            {other.c_str(), false},
                            {"junk", false},
                            {"", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            ::unsetenv("JOURNAL_STREAM");
        } else {
            ::setenv("JOURNAL_STREAM", c.value, 1);
        }
        EXPECT_EQ(encwire_tool::stderr_is_journal(), c.journal);
    }
    ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
