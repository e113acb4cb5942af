// A line in memory for the poll loop: every request written is decoded and
// answered as a script says (or not at all, for a unit made silent), on a
// clock of its own that moves only while the link or the loop waits, so that
// a test of rounds, timeouts and reopenings takes no time and comes out the
// same every time.
#pragma once

#include "host/session/line.h"
#include "host/session/link.h"
#include "host/wire/framing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace tool::testing {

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
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t_ - Clock::time_point{})
            .count();
    }

    // LineIO
    Clock::time_point now() override { return t_; }
    Stamp stamp() override {
        return {std::chrono::system_clock::time_point{} +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        t_ - Clock::time_point{}),
                t_, nullptr};
    }
    bool write_all(const std::uint8_t* bytes, std::size_t n, int, int* error) override {
        if (!up_) {
            *error = EIO;
            return false;
        }
        wire::Decoder decoder;
        for (std::size_t i = 0; i < n; ++i)
            if (decoder.push(bytes[i]) == wire::Outcome::Frame) answer(decoder.frame().header);
        return true;
    }
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override {
        if (lose_) {
            lose_ = false;
            return {wire::ReadStatus::Closed, 0, EIO};
        }
        if (pending_.empty() || t_ < ready_at_) {
            const auto wait = std::chrono::milliseconds(timeout_ms);
            if (pending_.empty() || ready_at_ - t_ > wait) {
                t_ += wait;
                return {wire::ReadStatus::Timeout, 0};
            }
            t_ = ready_at_;
        }
        const std::size_t n = std::min(cap, pending_.size());
        std::memcpy(buf, pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return {wire::ReadStatus::Data, n};
    }
    std::size_t drain_input(std::uint8_t*, std::size_t) override {
        const std::size_t n = pending_.size();
        pending_.clear();
        return n;
    }

    // KeptLine
    bool up() const override { return up_; }
    wire::Channel* channel() override { return nullptr; }
    void lost(const std::string&) override {
        if (!up_) return;
        up_ = false;
        ++losses_;
        attempts_left_ = failed_reopens;
        next_attempt_ = t_ + reopen_after;
    }
    Clock::time_point next_attempt() const override { return next_attempt_; }
    bool try_reopen() override {
        if (attempts_left_ > 0) {
            --attempts_left_;
            next_attempt_ = t_ + reopen_after;
            return false;
        }
        up_ = true;
        ++reopened_;
        return true;
    }
    unsigned losses() const override { return losses_; }
    unsigned reopened() const override { return reopened_; }
    bool sleep_until(Clock::time_point when) override {
        if (when > stop_at) return false;
        t_ = std::max(t_, when);
        return true;
    }

private:
    void answer(const wire::Header& request) {
        requests.push_back(request);
        Step step = Step::Answer;
        const auto silent = silent_until_ms.find(request.address);
        if (silent != silent_until_ms.end() && ms() < silent->second) {
            step = Step::Silent;
        } else if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        steps.push_back(step);
        if (step == Step::Lose) lose_ = true;
        if (step != Step::Answer) return;
        // As long as the longest answer the device reads.
        const std::uint8_t data[12] = {};
        std::uint8_t frame[wire::kMaxFrameSize];
        const wire::Header h{request.version, request.address, request.device_class,
                             wire::kRtnNormal};
        const std::size_t n = wire::encode(h, data, sizeof data, frame, sizeof frame);
        pending_.insert(pending_.end(), frame, frame + n);
        ready_at_ = t_ + answer_after;
    }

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

}  // namespace tool::testing
