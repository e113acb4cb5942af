// The line of glacio-host run, and what a serial driver does when it goes
// away: report the loss once, reopen with a backoff (1 s, doubling to 30 s),
// report the line back once. The backoff starts at 1 s again only once the
// line has stayed up 30 s: a line lost again sooner waits on from the last
// wait, doubled. A line is a serial port held exclusively, or a
// connection to a serial device server (tcp://, rfc2217://) made anew, its
// host name resolved anew, at each reopening. A line that cannot be had at
// start (an adapter not plugged in yet, a device server not up yet) is
// taken as lost from the start.
#pragma once

#include "host/events/events.h"
#include "host/wire/channel.h"
#include "host/wire/serial.h"

#include <chrono>
#include <memory>
#include <string>

namespace tool {

// A line as the poll loop keeps it: up or down, reopened after a loss, and
// the clock the loop's rounds are timed by. LineKeeper is the serial line;
// a test gives the loop one of its own.
class KeptLine {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~KeptLine() = default;

    virtual bool up() const = 0;
    // The channel to reattach the link to after a reopening; null while
    // the line is down.
    virtual wire::Channel* channel() = 0;
    // The line failed (`error`: the system's text): closes it and reports
    // the loss, once per loss.
    virtual void lost(const std::string& error) = 0;
    // When the next reopening is due.
    virtual Clock::time_point next_attempt() const = 0;
    // One attempt to reopen; true (and the line reported back) if it worked.
    virtual bool try_reopen() = 0;
    virtual unsigned losses() const = 0;
    virtual unsigned reopened() const = 0;

    virtual Clock::time_point now() { return Clock::now(); }
    // Reports the loss of a line that could not be had at the start, once;
    // called when the run's sinks are in place.
    virtual void report_unopened() {}
    // Waits until `when` unless a stop is asked for; false if it was.
    virtual bool sleep_until(Clock::time_point when);
};

class LineKeeper : public KeptLine {
public:
    // `path`: a serial port, or a tcp:// or rfc2217:// URL.
    LineKeeper(std::string path, const wire::LineSettings& settings, Sink& events)
        : path_(std::move(path)), settings_(settings), events_(events) {}

    // The first open. A line that may yet work (a port missing, held by
    // another program or failing; a device server not reached) is left
    // down, to be reopened as after a loss; throws wire::LineUnusable for one
    // that never will (wire::RemoteRefused among them).
    void open();
    // Reports the loss of a line that open() left down, once; called when
    // the run's sinks are in place.
    void report_unopened() override;

    bool remote() const;
    bool up() const override { return static_cast<bool>(channel_); }
    wire::Channel* channel() override { return channel_.get(); }
    const std::string& path() const { return path_; }

    void lost(const std::string& error) override;
    Clock::time_point next_attempt() const override { return next_attempt_; }
    bool try_reopen() override;

    unsigned losses() const override { return losses_; }
    unsigned reopened() const override { return reopened_; }

private:
    static constexpr long long kFirstBackoffMs = 1000;
    static constexpr long long kMaxBackoffMs = 30000;
    static constexpr long long kSteadyMs = 30000;  // up this long: the line works

    // A new channel on the line; throws as open() does.
    std::unique_ptr<wire::Channel> connect() const;
    // Counts a loss and sets the first reopening.
    void down();

    std::string path_;
    wire::LineSettings settings_;
    Sink& events_;
    std::unique_ptr<wire::Channel> channel_;
    Clock::time_point next_attempt_{};
    long long backoff_ms_ = kFirstBackoffMs;
    Clock::time_point up_since_{};
    bool reopened_since_steady_ = false;  // reopened, and not yet up kSteadyMs since
    unsigned attempts_ = 0;               // since the line was last steady
    unsigned losses_ = 0;
    unsigned reopened_ = 0;
    std::string unopened_;  // why open() left the line down, until reported
};

}  // namespace tool
