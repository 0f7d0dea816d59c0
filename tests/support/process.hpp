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

struct process_result_t {
    int exit_code = -1;  // 128 + N for a process ended by signal N
    std::string out;
    std::string err;
};

// Runs `argv` with `input` on its standard input until it exits; its
// standard output and error are collected. Killed after `limit`.
process_result_t run_process(std::vector<std::string> const& argv, std::string const& input = {},
                             std::chrono::seconds limit = std::chrono::seconds(60));

// What a child_process_t's standard error is connected to.
enum class error_output_t {
    collected,  // a pipe read all along; err() gives the text
    stalled,    // a pipe nobody reads: writes block once it is full
    closed,     // a pipe whose reading end is closed: writes fail (EPIPE)
};

// Owns a file descriptor of the tests': closes it once.
class descriptor_t {
  public:
    descriptor_t() noexcept = default;
    explicit descriptor_t(int fd) noexcept : fd_(fd) {}
    descriptor_t(descriptor_t&& other) noexcept : fd_(other.release()) {}
    descriptor_t& operator=(descriptor_t&& other) noexcept;
    descriptor_t(descriptor_t const&) = delete;
    descriptor_t& operator=(descriptor_t const&) = delete;
    ~descriptor_t() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// A process running beside the test, its standard output read line by line
// and its standard error collected in the background. Killed if still
// running when destroyed.
class child_process_t {
  public:
    explicit child_process_t(std::vector<std::string> const& argv,
                             error_output_t errors = error_output_t::collected);
    child_process_t(child_process_t const&) = delete;
    child_process_t& operator=(child_process_t const&) = delete;
    ~child_process_t();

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
    descriptor_t out_;
    descriptor_t held_err_;  // the unread pipe of error_output_t::stalled
    std::string out_buffer_;
    std::mutex err_mutex_;
    std::string err_text_;
    std::thread err_reader_;
    bool exited_ = false;
    int exit_code_ = -1;
};

// The descriptors open in process `pid`, from /proc.
std::size_t open_descriptors(pid_t pid);
// The number its next descriptor gets: the lowest not open.
int lowest_free_descriptor(pid_t pid);
// Its resident memory in KiB (VmRSS), from /proc.
std::size_t resident_kib(pid_t pid);
// The processor time it has used, user and system, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid);

}  // namespace encwire_test
