#include "host/lines/scripted_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tool {

long long ScriptedLine::ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t_ - Clock::time_point{}).count();
}

Stamp ScriptedLine::stamp() {
    return {std::chrono::system_clock::time_point{} +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    t_ - Clock::time_point{}),
            t_, nullptr};
}

bool ScriptedLine::write_all(const std::uint8_t* bytes, std::size_t n, int, int* error) {
    if (!up_) {
        *error = EIO;
        return false;
    }
    wire::Decoder decoder;
    for (std::size_t i = 0; i < n; ++i)
        if (decoder.push(bytes[i]) == wire::Outcome::Frame) answer(decoder.frame().header);
    return true;
}

wire::ReadResult ScriptedLine::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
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

std::size_t ScriptedLine::drain_input(std::uint8_t*, std::size_t) {
    const std::size_t n = pending_.size();
    pending_.clear();
    return n;
}

void ScriptedLine::lost(const std::string&) {
    if (!up_) return;
    up_ = false;
    ++losses_;
    attempts_left_ = failed_reopens;
    next_attempt_ = t_ + reopen_after;
}

bool ScriptedLine::try_reopen() {
    if (attempts_left_ > 0) {
        --attempts_left_;
        next_attempt_ = t_ + reopen_after;
        return false;
    }
    up_ = true;
    ++reopened_;
    return true;
}

bool ScriptedLine::sleep_until(Clock::time_point when) {
    if (when > stop_at) return false;
    t_ = std::max(t_, when);
    return true;
}

void ScriptedLine::answer(const wire::Header& request) {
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
    const wire::Header h{request.version, request.address, request.device_class, wire::kRtnNormal};
    const std::size_t n = wire::encode(h, data, sizeof data, frame, sizeof frame);
    pending_.insert(pending_.end(), frame, frame + n);
    ready_at_ = t_ + answer_after;
}

}  // namespace tool
