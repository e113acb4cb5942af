// Reloads asked for from outside the run's thread (POST /-/reload): each
// waits for a reload begun after it asked and answers with how that one went.
#pragma once

#include "host/common/signals.h"
#include "host/events/sink_plug.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tool::run {

class ReloadDesk {
public:
    ReloadOutcome ask(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t ticket = begun_ + 1;
        request_reload();
        if (!changed_.wait_for(lock, wait, [&] { return finished_ >= ticket || closed_; }))
            return {
                false, true,
                "no reload within " + std::to_string(wait.count()) + " ms (rounds in progress)"};
        if (finished_ < ticket) return {false, false, "the run is ending"};
        return last_;
    }
    // The run's thread, as it takes a reload and when it is done.
    void begin() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++begun_;
    }
    void finish(ReloadOutcome outcome) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
            last_ = std::move(outcome);
        }
        changed_.notify_all();
    }
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t begun_ = 0, finished_ = 0;
    bool closed_ = false;
    ReloadOutcome last_;
};

}  // namespace tool::run
