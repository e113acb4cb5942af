// Control commands that arrive while a run polls (from outside the poll
// loop's thread: a remote client), one at a time per unit. The poll loop
// takes a waiting command after the unit's next round and hands back how it
// went; the sender waits for that or gives up.
#pragma once

#include "host/events/events.h"
#include "host/options/options.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tool {

class ControlInbox {
public:
    enum class Offer { Taken, Busy };

    // Queues `request` unless one is pending already.
    Offer offer(const ControlRequest& request) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ || waiting_) return Offer::Busy;
        request_ = request;
        waiting_ = true;
        result_.reset();
        return Offer::Taken;
    }

    // The poll loop: the command to run now, if one waits.
    std::optional<ControlRequest> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting_) return std::nullopt;
        waiting_ = false;
        pending_ = true;
        return request_;
    }

    // The poll loop: how the command it took went. `event.request` is not
    // kept (it points into the loop's frame).
    void done(const ControlEvent& event) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pending_ = false;
            result_ = event;
            result_->request = nullptr;
        }
        changed_.notify_all();
    }

    // The sender: waits up to `timeout` for the result of its command.
    std::optional<ControlEvent> wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return result_.has_value(); });
        return result_;
    }

    bool busy() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pending_ || waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ControlRequest request_;
    bool waiting_ = false;  // offered, not yet taken
    bool pending_ = false;  // taken, not yet done
    std::optional<ControlEvent> result_;
};

}  // namespace tool
