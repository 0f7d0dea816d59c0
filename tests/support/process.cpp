/*
 * Starts child processes and observes them, through POSIX calls and Linux's /proc. run_process()
 * feeds a child its input and gathers both outputs in one poll loop until they close or time runs
 * out, then reaps it; child_process_t keeps a child at hand while a test reads its lines, signals
 * it and waits for it. Both start the child with spawn() over close-on-exec pipes. In
 * child_process_t, exited_ records that the pid has been reaped, and err_mutex_ guards the text
 * that the reader thread shares with err().
 */
#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace encwire_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Call it straight after the failing call, as another one in between could overwrite errno.
void throw_errno(char const* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Spawns `argv` with the given ends of pipes as its standard streams; -1
// leaves a stream as the test's own.
pid_t spawn(std::vector<std::string> const& argv, int in, int out, int err,
            std::vector<int> const& close_in_child) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        // The duplicate does not inherit close-on-exec, so streams 0, 1 and 2 survive the exec
        // while the pipes' original descriptors close in the child.
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    }
    for (int fd : close_in_child) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // The pointers borrow from argv, which outlives the call, and a null ends the list. argv[0]
    // must be a path, since posix_spawn() does not search PATH.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto const& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int const status = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns its error number instead of setting errno, so throw_errno() would not
    // do here.
    if (status != 0) {
        throw std::system_error(status, std::generic_category(), "cannot start " + argv[0]);
    }
    return pid;
}

// Follows the shell's convention: a child that exits with 3 gives 3, one killed by SIGKILL (9)
// gives 128 + 9 = 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

struct pipe_t {
    descriptor_t read;
    descriptor_t write;
    pipe_t() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw_errno("pipe");
        }
        read = descriptor_t(ends[0]);
        write = descriptor_t(ends[1]);
    }
};

// A child that exits before it has read its input must not end the test
// with SIGPIPE: the write fails with EPIPE instead.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

descriptor_t& descriptor_t::operator=(descriptor_t&& other) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int descriptor_t::release() noexcept {
    int const fd = fd_;
    fd_ = -1;
    return fd;
}

void descriptor_t::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

process_result_t run_process(std::vector<std::string> const& argv, std::string const& input,
                             std::chrono::seconds limit) {
    ignore_sigpipe();
    pipe_t in;
    pipe_t out;
    pipe_t err;
    pid_t const pid = spawn(argv, in.read.get(), out.write.get(), err.write.get(), {});
    // The child has its own copies by now. Were the write ends kept open here, read() would never
    // return 0 and the loop would last until the deadline.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    process_result_t result;
    std::size_t written = 0;
    if (input.empty()) {
        in.write.reset();
    }
    auto const deadline = clock_type::now() + limit;
    int open_outputs = 2;
    while (open_outputs > 0 && clock_type::now() < deadline) {
        pollfd fds[3] = {
            {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
        // Wakes after 100 ms at the latest, so that the deadline is checked even while the child
        // is silent.
        if (::poll(fds, 3, 100) < 0 && errno != EINTR) {
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // A closed writer may show as POLLHUP alone. Data still in the pipe is read first;
            // only a read of 0 counts the stream as finished.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[65536];
                ssize_t const got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? result.out : result.err)
                        .append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0) {
                    (i == 0 ? out.read : err.read).reset();
                    --open_outputs;
                }
            }
        }
        if (in.write.get() >= 0 && (fds[2].revents & (POLLOUT | POLLERR)) != 0) {
            // The pipe is non-blocking, so a long input goes out in parts between reads. A
            // blocking write could deadlock with a child stuck on its own full output.
            ssize_t const sent =
                ::write(in.write.get(), input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            if (sent < 0 || written == input.size()) {
                in.write.reset();
            }
        }
    }
    // An output still open here means that the deadline has passed; the kill lets waitpid()
    // return.
    if (open_outputs > 0) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
    return result;
}

// The child shares the test's standard input. With `closed` its error pipe has no reader, with
// `stalled` the read end is held but not read here, so that the pipe can fill up, and with
// `collected` a thread drains it.
child_process_t::child_process_t(std::vector<std::string> const& argv, error_output_t errors) {
    pipe_t out;
    pipe_t err;
    if (errors == error_output_t::closed) {
        err.read.reset();
    }
    pid_ = spawn(argv, -1, out.write.get(), err.write.get(), {});
    out_ = std::move(out.read);
    if (errors == error_output_t::stalled) {
        held_err_ = std::move(err.read);
    } else if (errors == error_output_t::collected) {
        // Read all along, so that a chatty child never blocks on a full pipe.
        err_reader_ = std::thread([this, fd = std::make_shared<descriptor_t>(std::move(err.read))] {
            char buffer[65536];
            ssize_t got = 0;
            while ((got = ::read(fd->get(), buffer, sizeof buffer)) > 0 ||
                   (got < 0 && errno == EINTR)) {
                if (got > 0) {
                    std::lock_guard<std::mutex> lock(err_mutex_);
                    err_text_.append(buffer, static_cast<std::size_t>(got));
                }
            }
        });
    }
}

child_process_t::~child_process_t() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // wait() has joined the thread if it reaped the child; otherwise it must be joined here, as
    // destroying a joinable std::thread ends the program.
    if (err_reader_.joinable()) {
        err_reader_.join();
    }
}

// Text after the newline stays in out_buffer_ for the next call. An empty result can mean an empty
// line, the time limit or the end of output; an unfinished line stays buffered.
std::string child_process_t::read_line(std::chrono::milliseconds limit) {
    auto const deadline = clock_type::now() + limit;
    for (;;) {
        auto const newline = out_buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            return line;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || out_.get() < 0) {
            return {};
        }
        pollfd fd{out_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) > 0) {
            char buffer[4096];
            ssize_t const got = ::read(out_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                out_.reset();
            } else {
                out_buffer_.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

void child_process_t::signal(int number) const {
    // Once reaped, the number may be another process's.
    if (!exited_) {
        ::kill(pid_, number);
    }
}

// Polls every 5 ms, as waitpid() has no time limit of its own. A timeout gives -1 and leaves the
// child running, so a later call may try again; once reaped, the stored code comes back at once.
int child_process_t::wait(std::chrono::milliseconds limit) {
    auto const deadline = clock_type::now() + limit;
    while (!exited_) {
        int status = 0;
        pid_t const done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exit_code_ = exit_code_of(status);
            if (err_reader_.joinable()) {
                err_reader_.join();  // its standard error is complete
            }
            break;
        }
        if (clock_type::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_code_;
}

std::string child_process_t::err() {
    // The reader thread may be appending, so this copy can be partial until wait() has reaped the
    // child.
    std::lock_guard<std::mutex> lock(err_mutex_);
    return err_text_;
}

namespace {

// The numbers of the descriptors open in process `pid`, from /proc.
std::vector<int> descriptors_of(pid_t pid) {
    std::string const path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        throw_errno("opendir /proc/PID/fd");
    }
    std::vector<int> numbers;
    while (dirent const* entry = ::readdir(dir)) {
        // Skips "." and "..". For the caller's own pid, the list includes the descriptor that
        // opendir() holds.
        if (entry->d_name[0] != '.') {
            numbers.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return numbers;
}

}  // namespace

std::size_t open_descriptors(pid_t pid) {
    return descriptors_of(pid).size();
}

int lowest_free_descriptor(pid_t pid) {
    std::vector<int> numbers = descriptors_of(pid);
    // Once sorted, the first number to differ from the running count marks the gap: 0, 1, 2, 5
    // gives 3, and so does 0, 1, 2.
    std::sort(numbers.begin(), numbers.end());
    int free = 0;
    for (int const number : numbers) {
        if (number != free) {
            break;
        }
        ++free;
    }
    return free;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // The command name, in parentheses, may hold spaces: count from after it.
    auto const name_end = text.rfind(')');
    // An unreadable file leaves this stream empty, so the extraction of the times fails and
    // throws.
    std::istringstream fields(name_end == std::string::npos ? std::string()
                                                            : text.substr(name_end + 1));
    std::string field;
    // After the name: state, then 10 fields, then utime and stime.
    for (int i = 0; i < 11; ++i) {
        fields >> field;
    }
    long long user = 0;
    long long system = 0;
    if (!(fields >> user >> system)) {
        throw std::runtime_error("no processor times in /proc/" + std::to_string(pid) + "/stat");
    }
    long const ticks = ::sysconf(_SC_CLK_TCK);
    // Multiplies first to keep fractions of a second: at 100 ticks a second, 7 ticks give 70 ms,
    // where 7 / 100 would be 0.
    return std::chrono::milliseconds((user + system) * 1000 / ticks);
}

}  // namespace encwire_test
