#pragma once

// Runs the project's executables as separate processes, for the tests of
// the command-line tool and of its service.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace encwire_test {

struct process_result {
    int exit_code = -1;  // 128 + N for a process ended by signal N
    std::string out;
    std::string err;
};

// Runs `argv` with `input` on its standard input until it exits; its
// standard output and error are collected. Killed after `limit`.
process_result run_process(std::vector<std::string> const& argv, std::string const& input = {},
                           std::chrono::seconds limit = std::chrono::seconds(60));

// What a child_process's standard error is connected to.
enum class error_output {
    collected,  // a pipe read all along; err() gives the text
    stalled,    // a pipe nobody reads: writes block once it is full
    closed,     // a pipe whose reading end is closed: writes fail (EPIPE)
};

// Owns a file descriptor of the tests': closes it once.
class descriptor {
  public:
    descriptor() noexcept = default;
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    descriptor& operator=(descriptor&& other) noexcept;
    descriptor(descriptor const&) = delete;
    descriptor& operator=(descriptor const&) = delete;
    ~descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// A process running beside the test, its standard output read line by line
// and its standard error collected in the background. Killed if still
// running when destroyed.
class child_process {
  public:
    explicit child_process(std::vector<std::string> const& argv,
                           error_output errors = error_output::collected);
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;
    ~child_process();

    pid_t pid() const noexcept { return pid_; }
    // The next line of standard output, without its newline; empty at its
    // end or after `limit`.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void signal(int number) const;
    // Waits for the exit; -1 when it has not exited within `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Standard error so far (complete once wait() has returned).
    std::string err();

  private:
    pid_t pid_ = -1;
    descriptor out_;
    descriptor held_err_;  // the unread pipe of error_output::stalled
    std::string out_buffer_;
    std::mutex err_mutex_;
    std::string err_text_;
    std::thread err_reader_;
    bool exited_ = false;
    int exit_code_ = -1;
};

// The descriptors open in process `pid`, from /proc.
std::size_t open_descriptors(pid_t pid);
// Its resident memory in KiB (VmRSS), from /proc.
std::size_t resident_kib(pid_t pid);

}  // namespace encwire_test
