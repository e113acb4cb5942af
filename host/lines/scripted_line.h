// A line in memory for the poll loop: every request written is decoded and
// answered as a script says (or not at all, for a unit made silent), on a
// clock of its own that moves only while the link or the loop waits, so that
// a test of rounds, timeouts and reopenings takes no time and comes out the
// same every time.
#pragma once

#include "host/session/line.h"
#include "host/session/link.h"
#include "host/wire/framing.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace tool {

class ScriptedLine : public LineIO, public KeptLine {
public:
    using Clock = std::chrono::steady_clock;

    // What becomes of one request.
    enum class Step {
        Answer,  // a good answer with return code 0
        Silent,  // nothing comes back
        Lose,    // the line fails while the answer is awaited
    };

    // One step per request written, in order; past its end every request
    // is answered.
    std::deque<Step> script;
    // Units that are silent until the line's clock reaches the time given
    // (in ms), whatever the script says; their requests take no step of it.
    std::map<std::uint8_t, long long> silent_until_ms;
    // How long after its request an answer comes in.
    std::chrono::milliseconds answer_after{0};
    // A wait of the loop past this ends it, as a stop request would.
    Clock::time_point stop_at = Clock::time_point::max();
    // After a loss: how long until each reopening is due, and how many
    // attempts fail before one works.
    std::chrono::milliseconds reopen_after{1000};
    unsigned failed_reopens = 0;

    // Every request written, as decoded, and the step it got.
    std::vector<wire::Header> requests;
    std::vector<Step> steps;

    // The line's own clock, from 0.
    long long ms() const;

    // LineIO
    Clock::time_point now() override { return t_; }
    Stamp stamp() override;
    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override;
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override;
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override;

    // KeptLine
    bool up() const override { return up_; }
    wire::Channel* channel() override { return nullptr; }
    void lost(const std::string& error) override;
    Clock::time_point next_attempt() const override { return next_attempt_; }
    bool try_reopen() override;
    unsigned losses() const override { return losses_; }
    unsigned reopened() const override { return reopened_; }
    bool sleep_until(Clock::time_point when) override;

private:
    void answer(const wire::Header& request);

    Clock::time_point t_{};
    bool up_ = true;
    bool lose_ = false;
    std::vector<std::uint8_t> pending_;
    Clock::time_point ready_at_{};
    Clock::time_point next_attempt_{};
    unsigned attempts_left_ = 0;
    unsigned losses_ = 0;
    unsigned reopened_ = 0;
};

}  // namespace tool
