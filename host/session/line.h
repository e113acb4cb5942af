// The serial line of glacio-host run, held exclusively, and what a serial
// driver does when it goes away: report the loss once, reopen with a
// backoff (1 s, doubling to 30 s), report the line back once.
#pragma once

#include "host/events/events.h"
#include "host/wire/serial.h"

#include <chrono>
#include <string>

namespace tool {

class LineKeeper {
public:
    using Clock = std::chrono::steady_clock;

    LineKeeper(std::string path, int baud, Sink& events)
        : path_(std::move(path)), baud_(baud), events_(events) {}

    // The first open; throws wire::LineInUse or wire::SerialError.
    void open();

    bool up() const { return static_cast<bool>(line_); }
    int fd() const { return line_.get(); }
    const std::string& path() const { return path_; }

    // The line failed (`error`: the system's text): closes it and reports
    // the loss, once per loss.
    void lost(const std::string& error);

    // When the next reopening is due.
    Clock::time_point next_attempt() const { return next_attempt_; }
    // One attempt to reopen; true (and the line reported back) if it worked.
    bool try_reopen();

    unsigned losses() const { return losses_; }
    unsigned reopened() const { return reopened_; }

private:
    static constexpr long long kFirstBackoffMs = 1000;
    static constexpr long long kMaxBackoffMs = 30000;

    std::string path_;
    int baud_;
    Sink& events_;
    wire::ExclusiveLine line_;
    Clock::time_point next_attempt_{};
    long long backoff_ms_ = kFirstBackoffMs;
    unsigned attempts_ = 0;
    unsigned losses_ = 0;
    unsigned reopened_ = 0;
};

}  // namespace tool
