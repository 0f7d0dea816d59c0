#pragma once

// The server's threads: I/O workers, each an io_context whose thread runs
// every handler of its connections one at a time; and the handler pool,
// which runs the user's handler off the I/O threads.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "deadline.hpp"
#include "metrics.hpp"

namespace encwire::server_detail {

// What a worker holds of each connection it serves, in whichever phase (its
// way in, its session), so that a drain or a stop reaches every one. Made
// and held by shared_ptr; on the worker's thread only.
class connection_t {
  public:
    // The server stops: answer what was read, send it, close cleanly.
    virtual void drain() noexcept = 0;
    // Closes at once, whatever fails on the way.
    virtual void close_now(close_kind_t kind, char const* why) noexcept = 0;

  protected:
    connection_t() = default;
    connection_t(connection_t const&) = default;
    connection_t& operator=(connection_t const&) = default;
    ~connection_t() = default;
};

// Threads that are all joined, whatever happened while starting them.
class thread_group_t {
  public:
    thread_group_t() = default;
    thread_group_t(thread_group_t const&) = delete;
    thread_group_t& operator=(thread_group_t const&) = delete;
    ~thread_group_t() { join(); }

    void start(std::function<void()> run);
    void join() noexcept;

  private:
    std::vector<std::thread> threads_;
};

// One io_context and its thread.
struct io_worker_t {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard =
        asio::make_work_guard(context);
    std::unordered_map<connection_t*, std::shared_ptr<connection_t>> connections;
    asio::steady_timer drain_timer{context};
    bool draining = false;
    worker_metrics_t metrics;

    // Closes every connection at once.
    void close_all(close_kind_t kind, char const* why) noexcept;
    // Drains every connection; those left at `deadline` are closed.
    void drain(clock_type::time_point deadline);
    // Once draining and empty, the worker's loop may end.
    void check_drained() noexcept;
};

// Runs jobs on a few threads, in the order given. A job is called once:
// with true when a thread runs it, with false when the pool stops before
// one does (then it only lets go of what it holds).
using pool_job_t = std::function<void(bool run)>;

class handler_pool_t {
  public:
    handler_pool_t() = default;
    handler_pool_t(handler_pool_t const&) = delete;
    handler_pool_t& operator=(handler_pool_t const&) = delete;
    ~handler_pool_t() { stop(); }

    void start(std::size_t threads);
    void post(pool_job_t job);
    // Waits for the running jobs; those not begun are called with false.
    void stop() noexcept;

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<pool_job_t> jobs_;
    bool stopping_ = false;
    thread_group_t threads_;
};

}  // namespace encwire::server_detail
