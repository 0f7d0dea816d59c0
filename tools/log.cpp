#include "log.hpp"

#include <cstdio>
#include <utility>

namespace encwire_tool {

log_t::log_t(std::FILE* out, std::size_t capacity)
    : out_(out), capacity_(capacity), writer_([this] { write_lines(); }) {}

log_t::~log_t() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
}

void log_t::line(std::string text) {
    if (out_ == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        if (dropped_ > 0) {
            lines_.push_back(std::to_string(dropped_) +
                             " log lines dropped: standard error was slow");
            dropped_ = 0;
        }
        lines_.push_back(std::move(text));
    }
    ready_.notify_one();
}

void log_t::write_lines() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) {
            return;  // stopping, and everything is written
        }
        std::string text = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        lock.lock();
    }
}

}  // namespace encwire_tool
