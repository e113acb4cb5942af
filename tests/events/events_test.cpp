// The names and words of the event stream's reasons, fates and results:
// what every sink shows them as, so each must be there and tell itself apart.
#include "host/events/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <vector>
#include <set>
#include <string>

namespace tool {
namespace {

// A name a metrics label, a JSON member and a summary key can all carry.
bool is_snake_case(const std::string& s) {
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    for (const char c : s)
        if (!(c >= 'a' && c <= 'z') && c != '_') return false;
    return true;
}

TEST(RefusedReasons, EachHasItsOwnNameAndWords) {
    std::set<std::string> names, texts;
    for (const RefusedReasonRow& r : kRefusedReasons) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(is_snake_case(r.name));
        EXPECT_FALSE(std::string(r.text).empty());
        EXPECT_TRUE(names.insert(r.name).second) << "name twice";
        EXPECT_TRUE(texts.insert(r.text).second) << "words twice";
        EXPECT_EQ(&refused_reason_row(r.reason), &r);
    }
}

TEST(RefusedReasons, ARefusalInWords) {
    EXPECT_EQ((Refusal{RefusedReason::BadChecksum, {}}.text()), "bad checksum");
    EXPECT_EQ((Refusal{RefusedReason::WrongAddress, "2"}.text()), "answer from address 2");
    EXPECT_EQ((Refusal{RefusedReason::LinkError, "03 (busy)"}.text()), "return code 03 (busy)");
}

// Every fate but the answer's is told in words of its own, and none of them
// reads as a refused frame's.
TEST(FrameVerdicts, EachFateHasItsOwnWords) {
    const FrameFate fates[] = {FrameFate::Noise,       FrameFate::LeftOver, FrameFate::ThrownAway,
                               FrameFate::Interrupted, FrameFate::LineLost, FrameFate::Incomplete,
                               FrameFate::Late,        FrameFate::AfterTimeout};
    std::set<std::string> seen;
    for (const RefusedReasonRow& r : kRefusedReasons) seen.insert(r.text);
    for (const FrameFate f : fates) {
        FrameEvent e{false, {}, 1, f, {}};
        const std::string v = e.verdict();
        EXPECT_FALSE(v.empty()) << static_cast<int>(f);
        EXPECT_TRUE(seen.insert(v).second) << v;
    }
    FrameEvent taken{false, {}, 1, FrameFate::Taken, {}};
    EXPECT_EQ(taken.verdict(), "");
    FrameEvent sent{true, {}, 1, FrameFate::Refused, {RefusedReason::BadHex, {}}};
    EXPECT_EQ(sent.verdict(), "");
    FrameEvent refused{false, {}, 1, FrameFate::Refused, {RefusedReason::WrongClass, "61"}};
    EXPECT_EQ(refused.verdict(), "answer of device class 61");
}

TEST(RequestResults, EachHasItsOwnNameAndWords) {
    std::set<std::string> names, texts;
    for (std::size_t i = 0; i < kRequestResultCount; ++i) {
        const RequestResultRow& r = kRequestResults[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(static_cast<std::size_t>(r.result), i) << "in the order of the enum";
        EXPECT_TRUE(is_snake_case(r.name));
        EXPECT_TRUE(names.insert(r.name).second);
        EXPECT_TRUE(texts.insert(r.text).second);
        EXPECT_STREQ(request_result_name(r.result), r.text);
    }
}

TEST(RoundOutcomes, EachHasItsOwnName) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < kRoundOutcomeCount; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kRoundOutcomes[i]), i) << "in the order of the enum";
        const std::string name = round_outcome_name(kRoundOutcomes[i]);
        EXPECT_TRUE(is_snake_case(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

// The text as printf gave it before the times were written digit by digit.
std::string printf_iso_time(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const long offset_min = tm.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000), offset_min < 0 ? '-' : '+',
                  std::labs(offset_min) / 60, std::labs(offset_min) % 60);
    return buf;
}

TEST(IsoTime, TheSameTextAsPrintfInEveryZoneAndYear) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // Zones as rules, which need no zone files: whole and half hours either
    // side of UTC, summer times, the widest offsets.
    const char* zones[] = {"UTC0", "XST-05:30", "NST03:30NDT,M3.2.0,M11.1.0",
                           "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "AAA-14", "BBB+12",
                           "CET-1CEST,M3.5.0,M10.5.0/3"};
    std::mt19937_64 random(8000);
    // The clock counts nanoseconds in 64 bits, 1677 to 2262; the random
    // times are from 1823 to 2116.
    constexpr std::int64_t kSpan = std::int64_t{1} << 62;
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        std::vector<std::int64_t> times = {0, 999999, 1000000, -1000000, -999000000,
                                           -1000000000, -1001000000, -kSpan, kSpan,
                                           -9000000000000000000, 9000000000000000000};
        for (int i = 0; i < 20000; ++i)
            times.push_back(static_cast<std::int64_t>(random() % (std::uint64_t{1} << 63)) - kSpan);
        // Each millisecond about a midnight.
        for (std::int64_t ms = 1797552000000 - 3000; ms < 1797552000000 + 3000; ++ms)
            times.push_back(ms * 1000000);
        for (const std::int64_t ns : times) {
            const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
            ASSERT_EQ(iso_time(t), printf_iso_time(t)) << zone << " " << ns;
        }
    }
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Frame and raw events reach every sink that takes them, and are built
// for none when no sink does.
TEST(Sinks, HandFramesAndBytesOnlyWhenASinkTakesThem) {
    struct Counting : Sink {
        explicit Counting(bool takes) : takes_(takes) {}
        void frame(const Stamp&, const FrameEvent&) override { ++frames; }
        void raw(const Stamp&, bool, const std::uint8_t*, std::size_t) override { ++raws; }
        bool takes_frames() const override { return takes_; }
        bool takes_raw() const override { return takes_; }
        bool takes_;
        int frames = 0, raws = 0;
    };
    struct Default : Sink {
        void frame(const Stamp&, const FrameEvent&) override { ++frames; }
        int frames = 0;
    };
    Counting text(false);
    Default log;
    Sinks sinks;
    sinks.add(text);
    EXPECT_FALSE(sinks.takes_frames());
    EXPECT_FALSE(sinks.takes_raw());
    const FrameEvent e{true, {'~'}, 1, FrameFate::Taken, {}};
    const std::uint8_t byte = '~';
    sinks.frame(Stamp::now(), e);
    sinks.raw(Stamp::now(), true, &byte, 1);
    // A sink that says nothing of what it takes is handed everything.
    sinks.add(log);
    EXPECT_TRUE(sinks.takes_frames());
    EXPECT_TRUE(sinks.takes_raw());
    GuardedSink guarded(text, [](std::exception_ptr) { return false; });
    EXPECT_FALSE(guarded.takes_frames());
    sinks.frame(Stamp::now(), e);
    EXPECT_EQ(log.frames, 1);
    // Handed on to all once one takes them: it is the sink's to ignore.
    EXPECT_EQ(text.frames, 1);
}

}  // namespace
}  // namespace tool
