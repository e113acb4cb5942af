// The stamps the link gives what it reads: a reader of a capture replays the
// chunks on their stamps and must place each in the wait that read it, even
// when the read that got it returned a little after that wait's end.
#include "framework/host.h"
#include "host/session/link.h"
#include "host/wire/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A line on a clock of its own: a chunk is there from `ready` on, and the
// read that gets it returns at `returns` (a thread woken late).
class ScriptedLine : public tool::LineIO {
public:
    struct Chunk {
        Clock::duration ready, returns;
        Bytes bytes;
    };
    explicit ScriptedLine(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

    Clock::time_point now() override { return Clock::time_point() + t_; }
    tool::Stamp stamp() override {
        return {std::chrono::system_clock::time_point(), now(), nullptr};
    }
    bool write_all(const std::uint8_t*, std::size_t, int, int*) override { return true; }
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override {
        const auto until = t_ + std::chrono::milliseconds(timeout_ms);
        if (next_ < chunks_.size() && chunks_[next_].ready <= until) {
            const Chunk& c = chunks_[next_++];
            t_ = std::max(t_, c.returns);
            const std::size_t n = std::min(cap, c.bytes.size());
            std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n), buf);
            return {wire::ReadStatus::Data, n};
        }
        t_ = until;
        return {wire::ReadStatus::Timeout, 0};
    }
    std::size_t drain_input(std::uint8_t*, std::size_t) override { return 0; }

private:
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    Clock::duration t_{};
};

struct Received : tool::Sink {
    void raw(const tool::Stamp& t, bool sent, const std::uint8_t*, std::size_t) override {
        if (!sent) at.push_back(t.mono.time_since_epoch());
    }
    void late(const tool::Stamp&, const tool::LateEvent&) override { ++lates; }
    std::vector<std::chrono::steady_clock::duration> at;
    int lates = 0;
};

Bytes answer() {
    const std::uint8_t data[12] = {};
    std::uint8_t frame[wire::kMaxFrameSize];
    const std::size_t n = wire::encode({0x21, 1, 0x60, 0}, data, sizeof data, frame, sizeof frame);
    return Bytes(frame, frame + n);
}

TEST(CaptureStamps, AChunkIsStampedNoLaterThanTheWaitThatReadIt) {
    struct Case {
        const char* name;
        ScriptedLine::Chunk chunk;
        bool answered;
        std::chrono::milliseconds stamped;
    };
    // The request goes out at 0 and is waited for until 200 ms; after a
    // timeout with nothing, the link listens until 400 ms.
    const Case cases[] = {
        {"in time", {150ms, 160ms, answer()}, true, 160ms},
        {"there in time, read 3 ms after the deadline", {150ms, 203ms, answer()}, true, 200ms},
        {"late, read in the listening", {300ms, 310ms, answer()}, false, 310ms},
        {"late, read 5 ms after the listening", {390ms, 405ms, answer()}, false, 400ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLine line({c.chunk});
        Received events;
        tool::Link link(line, {200, 19200, nullptr}, events);
        link.send({0x21, 1, 0x60, 0x42}, nullptr, 0);
        PMBusFrame frame{};
        EXPECT_EQ(link.await(frame).answered(), c.answered);
        EXPECT_EQ(events.lates, c.answered ? 0 : 1);
        ASSERT_EQ(events.at.size(), 1u);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(events.at[0]), c.stamped);
    }
}

}  // namespace
