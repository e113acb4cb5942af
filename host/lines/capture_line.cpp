#include "host/lines/capture_line.h"

#include "host/common/hex.h"
#include "host/common/signals.h"

#include <algorithm>
#include <cstring>

namespace tool {

CaptureLine::CaptureLine(std::vector<Chunk> chunks, std::chrono::system_clock::time_point start,
                         bool complete)
    : chunks_(std::move(chunks)), start_wall_(start), base_(Clock::now()), complete_(complete) {}

Stamp CaptureLine::stamp() {
    return {start_wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::microseconds(us_)),
            now(), nullptr};
}

bool CaptureLine::write_all(const std::uint8_t* bytes, std::size_t n, int, int* error) {
    while (next_ < chunks_.size() && chunks_[next_].kind == Chunk::Received) skip();
    const std::vector<unsigned char> actual(bytes, bytes + n);
    if (next_ < chunks_.size() && chunks_[next_].kind == Chunk::Sent &&
        chunks_[next_].bytes == actual) {
        us_ = std::max(us_, chunks_[next_].us);
        skip();
        return true;
    }
    if (next_ >= chunks_.size() && !complete_) {
        ended_ = true;
    } else {
        Difference d;
        d.actual = to_hex(actual);
        if (next_ < chunks_.size() && chunks_[next_].kind == Chunk::Sent) {
            d.where = chunks_[next_].place;
            d.expected = to_hex(chunks_[next_].bytes);
            d.line = chunks_[next_].line;
        } else {
            d.where = "after the capture's last request";
        }
        difference_ = d;
    }
    request_stop();
    if (error != nullptr) *error = 0;
    return false;
}

wire::ReadResult CaptureLine::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    const long long until = us_ + timeout_ms * 1000LL;
    if (next_ < chunks_.size() && chunks_[next_].us <= until) {
        const Chunk& c = chunks_[next_];
        if (c.kind == Chunk::Received) {
            us_ = std::max(us_, c.us);
            const std::size_t n = std::min(cap, c.bytes.size() - offset_);
            std::memcpy(buf, c.bytes.data() + offset_, n);
            offset_ += n;
            if (offset_ == c.bytes.size()) skip();
            return {wire::ReadStatus::Data, n};
        }
        if (c.kind == Chunk::Lost) {
            us_ = std::max(us_, c.us);
            lost_ = c.why;
            request_stop();
            return {wire::ReadStatus::Closed, 0, 0};
        }
    }
    us_ = until;
    return {wire::ReadStatus::Timeout, 0};
}

std::size_t CaptureLine::drain_input(std::uint8_t* buf, std::size_t cap) {
    std::size_t n = 0;
    while (next_ < chunks_.size() && chunks_[next_].kind == Chunk::Received && n < cap) {
        const Chunk& c = chunks_[next_];
        const std::size_t k = std::min(cap - n, c.bytes.size() - offset_);
        std::memcpy(buf + n, c.bytes.data() + offset_, k);
        n += k;
        offset_ += k;
        us_ = std::max(us_, c.us);
        if (offset_ == c.bytes.size()) skip();
    }
    return n;
}

void CaptureLine::skip() {
    ++next_;
    offset_ = 0;
}

}  // namespace tool
