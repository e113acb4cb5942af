// The host's side of the line: a decoded answer reaching the device through
// PMBusProtocol::process, and the link that tells the answer to the
// outstanding request from everything else on the line.
#include "host/session/link.h"

#include "framework/host.h"
#include "host/wire/framing.h"
#include "host/wire/serial.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A device that keeps a copy of the frame it was handed.
class FrameProbe : public PMBusProtocol {
public:
    using VDeviceInterface::LoadFromCache;
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    void RoundDone() override {}
    int process_payload() override {
        ++calls;
        seen = *rx_frame_;
        if (throws) throw std::runtime_error("payload");
        return 7;
    }

    PMBusFrame seen{};
    int calls = 0;
    bool throws = false;
};

// An image of a PMBusFrame header and `data`, followed by bytes that are not
// part of it.
Bytes image(std::uint8_t status, std::uint16_t length, const Bytes& data) {
    Bytes b(offsetof(PMBusFrame, data) + data.size() + 16, 0xEE);
    b[0] = 0x21;
    b[1] = 0x01;
    b[2] = 0x60;
    b[3] = status;
    std::memcpy(&b[4], &length, sizeof length);
    std::copy(data.begin(), data.end(), b.begin() + 6);
    return b;
}

TEST(Process, ShortAnswerIsZeroPaddedAndForgottenAfterwards) {
    FrameProbe dev;
    Bytes b = image(5, 3, {0xAA, 0xBB, 0xCC});
    EXPECT_EQ(dev.process(b.data(), static_cast<unsigned>(offsetof(PMBusFrame, data) + 3)), 7);
    ASSERT_EQ(dev.calls, 1);
    EXPECT_EQ(dev.seen.status, 5);
    EXPECT_EQ(dev.seen.length, 3);
    EXPECT_EQ(dev.seen.reserved[2], 0x60);
    EXPECT_EQ(dev.seen.data[2], 0xCC);
    for (std::size_t i = 3; i < PMBusFrame::kMinReadableData; ++i)
        EXPECT_EQ(dev.seen.data[i], 0) << i;
    EXPECT_EQ(dev.rx_frame_, nullptr);
}

TEST(Process, WhatIsNoFrameNeverReachesTheDevice) {
    FrameProbe dev;
    Bytes b = image(0, 5, {1, 2, 3});
    EXPECT_EQ(dev.process(b.data(), 5), -1);                               // no whole header
    EXPECT_EQ(dev.process(b.data(), offsetof(PMBusFrame, data) + 3), -1);  // length claims 5
    EXPECT_EQ(dev.process(nullptr, 100), -1);
    EXPECT_EQ(dev.calls, 0);
}

TEST(Process, FramePointerIsRestoredWhenTheDeviceThrows) {
    FrameProbe dev;
    const PMBusFrame before{};
    dev.rx_frame_ = &before;
    dev.throws = true;
    Bytes b = image(0, 0, {});
    EXPECT_THROW(dev.process(b.data(), offsetof(PMBusFrame, data)), std::runtime_error);
    EXPECT_EQ(dev.rx_frame_, &before);
}

// The link on the slave side of a pseudo-terminal, as the host has it; the
// test plays the unit on the master side.
class LinkTest : public ::testing::Test {
protected:
    static constexpr wire::Header kAsk{0x21, 0x01, 0x60, 0x42};

    // The unit's frame, come whole to the host's end: a pseudo-terminal
    // hands bytes on in the background.
    void unit_sends(const wire::Header& h, const Bytes& data) {
        std::uint8_t buf[wire::kMaxFrameSize];
        const std::size_t n = wire::encode(h, data.data(), data.size(), buf, sizeof buf);
        const int before = readable();
        ASSERT_TRUE(wire::write_all(pty.master.get(), buf, n, 1000));
        test_support::wait_until([&] { return readable() >= before + static_cast<int>(n); },
                                 std::chrono::seconds(1), "the unit's frame at the host's end");
    }
    int readable() const {
        int n = 0;
        return ::ioctl(pty.slave.get(), FIONREAD, &n) == 0 ? n : -1;
    }

    std::string line_from_host() {
        std::string got;
        std::uint8_t buf[64];
        while (got.empty() || got.back() != '\r') {
            const wire::ReadResult r = wire::read_some(pty.master.get(), buf, sizeof buf, 1000);
            if (r.status != wire::ReadStatus::Data) break;
            got.append(buf, buf + r.count);
        }
        return got;
    }

    // Keeps what the link reported.
    struct Recorder : tool::Sink {
        void frame(const tool::Stamp&, const tool::FrameEvent& e) override { frames.push_back(e); }
        void late(const tool::Stamp&, const tool::LateEvent& e) override { lates.push_back(e); }
        std::vector<tool::FrameEvent> frames;
        std::vector<tool::LateEvent> lates;
    };

    wire::PtyPair pty = wire::open_pty(19200);
    Recorder events;
    tool::Link link{pty.slave.get(), {300, 19200, nullptr}, events};
    PMBusFrame frame{};
};

TEST_F(LinkTest, RequestGoesOutFramed) {
    link.send(kAsk, nullptr, 0);
    EXPECT_TRUE(link.pending());
    EXPECT_EQ(line_from_host(), "~210160420000FDB0\r");
}

// Good frames that are not the answer are counted and skipped, each
// reported under its reason with what it held; the answer behind them is
// taken, laid out as the device reads it.
TEST_F(LinkTest, OnlyTheAnswerToTheRequestIsTaken) {
    const struct {
        const char* name;
        wire::Header header;
        std::uint64_t tool::LinkStats::*counter;
        tool::RefusedReason reason;
        const char* verdict;
    } others[] = {
        {"another unit", {0x21, 0x02, 0x60, 0x00}, &tool::LinkStats::wrong_address,
         tool::RefusedReason::WrongAddress, "answer from address 2"},
        {"another version", {0x20, 0x01, 0x60, 0x00}, &tool::LinkStats::wrong_version,
         tool::RefusedReason::WrongVersion, "answer in version 20"},
        {"another device class", {0x21, 0x01, 0x61, 0x00}, &tool::LinkStats::wrong_class,
         tool::RefusedReason::WrongClass, "answer of device class 61"},
        {"request not taken", {0x21, 0x01, 0x60, wire::kRtnChecksum}, &tool::LinkStats::link_errors,
         tool::RefusedReason::LinkError, "return code 02 (checksum error)"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        const tool::LinkStats before = link.stats();
        events.frames.clear();
        link.send(kAsk, nullptr, 0);
        line_from_host();
        unit_sends(other.header, {0x99, 0x99});
        unit_sends({0x21, 0x01, 0x60, 0x00}, {0x00, 0xEB, 0x01});
        const tool::Await a = link.await(frame);
        ASSERT_TRUE(a.answered()) << a.why;
        EXPECT_EQ(link.stats().*other.counter, before.*other.counter + 1);
        EXPECT_FALSE(link.pending());
        EXPECT_EQ(frame.status, 0);
        EXPECT_EQ(frame.length, 3);
        EXPECT_EQ(frame.data[1], 0xEB);
        EXPECT_EQ(frame.data[3], 0);
        ASSERT_EQ(events.frames.size(), 3u);  // the request, the frame refused, the answer
        const tool::FrameEvent& refused = events.frames[1];
        EXPECT_EQ(refused.fate, tool::FrameFate::Refused);
        EXPECT_EQ(refused.refusal.reason, other.reason);
        EXPECT_EQ(refused.verdict(), other.verdict);
        EXPECT_EQ(events.frames[2].fate, tool::FrameFate::Taken);
        EXPECT_EQ(events.frames[2].verdict(), "");
    }
    EXPECT_EQ(link.frames_refused(), 4u);
}

TEST_F(LinkTest, UnitVerdictReachesTheDeviceAsStatus) {
    link.send(kAsk, nullptr, 0);
    line_from_host();
    unit_sends({0x21, 0x01, 0x60, wire::kRtnRefused}, {});
    ASSERT_TRUE(link.await(frame).answered());
    EXPECT_EQ(frame.status, wire::kRtnRefused);
    EXPECT_EQ(frame.length, 0);
    EXPECT_EQ(frame.reserved[0], 0x21);
    EXPECT_EQ(frame.reserved[1], 0x01);
    EXPECT_EQ(frame.reserved[2], 0x60);
}

// An answer that arrives before its request left (a late answer to an
// earlier one) is thrown away rather than taken for this one.
TEST_F(LinkTest, WhatWasOnTheLineBeforeTheRequestIsThrownAway) {
    unit_sends({0x21, 0x01, 0x60, 0x00}, {0x01, 0x02});
    link.send(kAsk, nullptr, 0);
    const tool::Await a = link.await(frame);
    EXPECT_EQ(a.result, tool::Await::Timeout);
    EXPECT_EQ(a.why, "timeout");
    EXPECT_EQ(link.stats().discarded_bytes, wire::encoded_size(2));
    EXPECT_EQ(link.stats().timeouts, 1u);
}

TEST_F(LinkTest, BrokenAnswerNamesTheRoundsFailure) {
    link.send(kAsk, nullptr, 0);
    line_from_host();
    std::uint8_t buf[wire::kMaxFrameSize];
    const Bytes data = {0x01};
    const std::size_t n = wire::encode({0x21, 0x01, 0x60, 0x00}, data.data(), 1, buf, sizeof buf);
    buf[n - 2] = buf[n - 2] == '0' ? '1' : '0';
    ASSERT_TRUE(wire::write_all(pty.master.get(), buf, n, 1000));
    const tool::Await a = link.await(frame);
    EXPECT_EQ(a.result, tool::Await::Refused);
    EXPECT_EQ(a.why, "bad checksum");
    EXPECT_EQ(link.frames_refused(), 1u);
    ASSERT_EQ(events.frames.size(), 2u);  // the request, the frame refused
    EXPECT_EQ(events.frames[1].fate, tool::FrameFate::Refused);
    EXPECT_EQ(events.frames[1].refusal.reason, tool::RefusedReason::BadChecksum);
}

// The pseudo-terminal on a clock of the test's own, which moves only while
// the link waits for bytes that are not there: `at(ms, what)` does `what`
// (the unit sending) once the clock reaches `ms`.
class SteppedLine : public tool::FdLineIO {
public:
    using FdLineIO::FdLineIO;
    void at(long long ms, std::function<void()> what) {
        due_ = Clock::time_point{} + std::chrono::milliseconds(ms);
        what_ = std::move(what);
    }
    Clock::time_point now() override { return t_; }
    tool::Stamp stamp() override {
        return {std::chrono::system_clock::time_point{} +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        t_ - Clock::time_point{}),
                t_, nullptr};
    }
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override {
        const auto until = t_ + std::chrono::milliseconds(timeout_ms);
        if (what_ && due_ <= until) {
            t_ = std::max(t_, due_);
            std::exchange(what_, nullptr)();
        }
        const wire::ReadResult r = FdLineIO::read_some(buf, cap, 0);
        if (r.status == wire::ReadStatus::Timeout) t_ = until;
        return r;
    }

private:
    Clock::time_point t_{}, due_{};
    std::function<void()> what_;
};

// An answer that comes after its request was given up is counted as late
// and dropped; the next request gets its own answer.
TEST_F(LinkTest, LateAnswerIsCountedAndNotTakenForTheNextRequest) {
    SteppedLine line(pty.slave.get());
    tool::Link link{line, {300, 19200, nullptr}, events};
    link.send(kAsk, nullptr, 0);
    line_from_host();
    line.at(450, [this] {
        unit_sends({0x21, 0x01, 0x60, 0x00}, {0x0A});
    });  // 150 ms after the timeout
    const tool::Await a = link.await(frame);
    EXPECT_EQ(a.result, tool::Await::Timeout);
    EXPECT_EQ(link.stats().late, 1u);
    ASSERT_EQ(events.lates.size(), 1u);
    EXPECT_EQ(events.lates[0].code, 0x42);
    EXPECT_EQ(events.lates[0].after_ms, 450);

    link.send(kAsk, nullptr, 0);
    line_from_host();
    unit_sends({0x21, 0x01, 0x60, 0x00}, {0x0B});
    ASSERT_TRUE(link.await(frame).answered());
    EXPECT_EQ(frame.data[0], 0x0B);
}

TEST_F(LinkTest, LostLineIsReportedWithTheSystemsText) {
    link.send(kAsk, nullptr, 0);
    line_from_host();
    pty.master.close();
    const auto start = std::chrono::steady_clock::now();
    const tool::Await a = link.await(frame);
    EXPECT_EQ(a.result, tool::Await::Lost);
    // A pseudo-terminal reports its closed side as an end of file or as EIO.
    EXPECT_TRUE(a.why == "hung up" || a.why == "Input/output error") << a.why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// A stop asked for once the wait has begun: at the link's second look.
TEST_F(LinkTest, StopEndsTheWait) {
    static int looks;
    looks = 0;
    tool::Link slow{pty.slave.get(), {600000, 19200, [] { return ++looks > 1; }}, events};
    slow.send(kAsk, nullptr, 0);
    const tool::Await a = slow.await(frame);
    EXPECT_EQ(a.result, tool::Await::Interrupted);
    EXPECT_EQ(looks, 2);
}

// A line of noise: what a report holds is bounded, the count is not lost.
TEST_F(LinkTest, NoiseIsReportedBoundedWithItsCount) {
    link.send(kAsk, nullptr, 0);
    line_from_host();
    const Bytes noise(5000, 0x00);
    ASSERT_TRUE(wire::write_all(pty.master.get(), noise.data(), noise.size(), 1000));
    const tool::Await a = link.await(frame);
    EXPECT_EQ(a.result, tool::Await::Timeout);
    std::size_t total = 0;
    for (const tool::FrameEvent& e : events.frames) {
        EXPECT_LE(e.bytes.size(), tool::FrameEvent::kMaxShown);
        if (!e.sent) total += e.total;
    }
    EXPECT_EQ(total, noise.size());
    EXPECT_EQ(link.framing().garbage_bytes, noise.size());
}

}  // namespace
