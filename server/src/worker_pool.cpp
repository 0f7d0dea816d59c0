/*
 * Starts and joins threads, closes or drains the connections of one I/O worker, and feeds queued
 * jobs to handler threads. A drain asks each connection to finish and sets a timer that closes
 * those left at the deadline. Handler threads take jobs from one queue under a mutex, and stopping
 * joins them before the jobs left are called with false.
 */
#include "worker_pool.hpp"

#include <utility>

namespace encwire::server_detail {

void thread_group_t::start(std::function<void()> run) {
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(std::move(run));
}

void thread_group_t::join() noexcept {
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void io_worker_t::close_all(close_kind_t kind, char const* why) noexcept {
    // A copy: closing takes each out of the map.
    std::vector<std::shared_ptr<connection_t>> all;
    try {
        all.reserve(connections.size());
    } catch (...) {
        // Without memory for the copy, this takes the first entry until none is left, so it ends
        // only if close_now removes the connection from the map. The local shared_ptr keeps the
        // connection alive meanwhile.
        while (!connections.empty()) {
            std::shared_ptr<connection_t> const connection = connections.begin()->second;
            connection->close_now(kind, why);
        }
        check_drained();
        return;
    }
    for (auto const& entry : connections) {
        all.push_back(entry.second);
    }
    for (auto const& connection : all) {
        connection->close_now(kind, why);
    }
    check_drained();
}

void io_worker_t::drain(clock_type::time_point deadline) {
    draining = true;
    // The pending timer still counts as work, so the loop runs on until the deadline or until
    // check_drained cancels the wait.
    guard.reset();
    drain_timer.expires_at(deadline);
    drain_timer.async_wait([this](std::error_code error) {
        if (!error) {
            close_all(close_kind_t::drain_timeout, "the drain time ran out");
        }
    });
    std::vector<std::shared_ptr<connection_t>> all;
    all.reserve(connections.size());
    for (auto const& entry : connections) {
        all.push_back(entry.second);
    }
    for (auto const& connection : all) {
        connection->drain();
    }
    check_drained();
}

void io_worker_t::check_drained() noexcept {
    if (draining && connections.empty()) {
        try {
            drain_timer.cancel();
        } catch (...) {
            // It fires and finds nothing to close.
        }
    }
}

void handler_pool_t::start(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.start([this] { work(); });
    }
}

void handler_pool_t::post(pool_job_t job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void handler_pool_t::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Checked before the queue, so jobs still waiting are left for stop().
        if (stopping_) {
            return;
        }
        pool_job_t job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(true);  // catches what the handler throws itself
        // Destroys what the job captured while the mutex is free.
        job = nullptr;
        lock.lock();
    }
}

void handler_pool_t::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    // Must not run on a pool thread, which would be joining itself.
    threads_.join();
    std::deque<pool_job_t> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(jobs_);
    }
    for (auto& job : left) {
        job(false);
    }
}

}  // namespace encwire::server_detail
