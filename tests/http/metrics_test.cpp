// The metrics sink fed events as the poll loop sends them: what its
// snapshots hold, and when.
#include "host/http/metrics.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/options/options.h"
#include "tests/http/metrics_fixture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace tool {
namespace {

// After a reload: a unit that stays keeps its counts and its chart, one
// taken out is gone, a new one starts at nothing, and so does its line.
TEST_F(MetricsTest, UnitsChangedByAReloadKeepWhatStays) {
    publish(a_, 24.1f);
    publish(b_, 1.0f);
    // The line is lost and then left out of the new set, so its lost state has nowhere to go.
    sink_.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyB", "Input/output error", 0});
    const UnitInfo d{3, "", "/dev/ttyC"};
    // The new unit is put first on purpose, so the old one moves from index 0 to 1. Counts kept by
    // position instead of by unit would end up on the wrong one.
    sink_.set_units({{&d, 9600}, {&a_, 19200}});
    // No round ends between the change and this call, so set_units() itself has to publish a
    // snapshot.
    const auto s = sink_.snapshot();
    ASSERT_EQ(s->units.size(), 2u);
    EXPECT_EQ(s->units[0].label, "3");
    EXPECT_EQ(s->units[0].rounds[RoundEvent::Published], 0u);
    EXPECT_EQ(s->units[1].label, "1");
    EXPECT_EQ(s->units[1].rounds[RoundEvent::Published], 1u);
    EXPECT_TRUE(s->units[1].up());
    ASSERT_EQ(s->lines.size(), 2u);
    EXPECT_EQ(s->lines[0].port, "/dev/ttyC");
    EXPECT_EQ(s->lines[1].port, "/dev/ttyA");
    // The history has one entry per unit in the order of the snapshot, and a unit without points
    // still has its empty entry.
    const auto h = sink_.history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0].empty());
    EXPECT_EQ(h[1].size(), 1u);
    EXPECT_EQ(metrics_text(*s, false).find("unit=\"store\""), std::string::npos);
}

TEST_F(MetricsTest, UpFollowsPublishingStaleAndTheLine) {
    // A snapshot is there from the start, before a first event, with the units in it but not up.
    EXPECT_FALSE(unit(0).up()) << "no round published yet";
    publish(a_, 24.1f);
    EXPECT_TRUE(unit(0).up());
    sink_.unit(Stamp::now(&a_), {UnitEvent::Stale, 1, 3});
    sink_.round_end();
    EXPECT_FALSE(unit(0).up());
    publish(a_, 24.2f);
    sink_.unit(Stamp::now(&a_), {UnitEvent::Reestablished, 1, 3});
    sink_.round_end();
    EXPECT_TRUE(unit(0).up());

    // Both units get a published round first. When unit 1 is down after the loss, the line is the
    // reason and not a lack of data.
    publish(b_, 1.0f);
    publish(c_, 2.0f);
    // A line event is stamped without a unit, since it carries the port itself and concerns the
    // units on that port.
    sink_.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyA", "Input/output error", 0});
    sink_.round_end();
    EXPECT_FALSE(unit(0).up());
    EXPECT_FALSE(unit(1).up()) << "every unit on the lost line";
    EXPECT_TRUE(unit(2).up()) << "a unit on another line";
    // Reopening the line is enough for the unit to be up again; no new round is published in
    // between.
    sink_.line(Stamp::now(), {LineEvent::Reopened, "/dev/ttyA", "", 1});
    sink_.round_end();
    EXPECT_TRUE(unit(0).up());
    EXPECT_EQ(snap_->lines.at(0).losses, 1u);
}

// The cause before the symptom: a unit that went stale with its line is
// "line lost", and the status says why the line is lost and since when.
TEST_F(MetricsTest, ALostLineIsTheStateOfItsStaleUnitsWithItsReasonAndSince) {
    publish(a_, 24.1f);
    sink_.unit(Stamp::now(&a_), {UnitEvent::Stale, 1, 3});
    sink_.round_end();
    EXPECT_STREQ(unit(0).state(), "stale");
    Stamp lost = Stamp::now();
    lost.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    sink_.line(lost, {LineEvent::Lost, "/dev/ttyA", "connection closed by the server", 0});
    sink_.round_end();
    EXPECT_STREQ(unit(0).state(), "line lost");
    const Json::Value status = status_json(*sink_.snapshot());
    EXPECT_EQ(status["units"][0]["state"].asString(), "line lost");
    const Json::Value& line = status["lines"][0];
    EXPECT_EQ(line["error"].asString(), "connection closed by the server");
    EXPECT_EQ(line["lost_since"].asString(), iso_time(lost.wall));
    EXPECT_GT(line["lost_seconds"].asDouble(), 0.0);
    sink_.line(Stamp::now(), {LineEvent::Reopened, "/dev/ttyA", "", 1});
    sink_.round_end();
    EXPECT_STREQ(unit(0).state(), "stale") << "the line back, the unit still silent";
    EXPECT_TRUE(status_json(*sink_.snapshot())["lines"][0]["error"].isNull());
}

// More than a fifth of the recent rounds failing is a warning while the
// unit still publishes.
TEST_F(MetricsTest, AUnitThatFailsOftenIsAWarning) {
    // The steps lie on both sides of a fifth. After 8 good rounds, two pairs of failure and
    // success make 2 of 12, about 17 percent, and one more pair makes 3 of 14, about 21 percent.
    for (int i = 0; i < 8; ++i) publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up");
    // The comma makes both calls the body of the loop, so each failure is followed by a success
    // and the unit keeps publishing.
    for (int i = 0; i < 2; ++i) abandon(a_), publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up") << "2 of 12 failed";
    abandon(a_);
    publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "warning") << "3 of 14 failed";
    EXPECT_EQ(status_json(*snap_)["units"][0]["recent_rounds"]["failed"].asInt(), 3);
    for (int i = 0; i < 20; ++i) publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up") << "the failures left the window";
    // A unit that has published nothing is neither up nor failing but has a state of its own.
    EXPECT_STREQ(unit(1).state(), "waiting");
}

TEST_F(MetricsTest, SnapshotIsPublishedOnlyAtRoundEnd) {
    publish(a_, 24.1f);
    const auto before = sink_.snapshot();
    RoundEvent r;
    r.outcome = RoundEvent::Published;
    r.record = record_with(99.0f, nullptr);
    sink_.round(Stamp::now(&a_), r);
    // The pointers are compared, not the contents: a round that has not ended must not bring out a
    // new snapshot at all.
    EXPECT_EQ(sink_.snapshot(), before);
    // The float 24.1 widened to double is not equal to the double 24.1. The reading must have gone
    // through its short decimal form to pass.
    EXPECT_EQ(readings_of(before->units[0].record.data()).at(0).value, 24.1);
    sink_.round_end();
    EXPECT_EQ(readings_of(sink_.snapshot()->units[0].record.data()).at(0).value, 99.0);
}

// The poll copies only what a round changed; a scrape meanwhile still sees
// the state at one round's end for every unit: each unit's requests and
// record those of its latest round, the units polled in turn at most one
// round apart, and nothing going back from one scrape to the next.
TEST_F(MetricsTest, ScrapesDuringManyRoundsSeeEachUnitsLatestRound) {
    const UnitInfo* units[] = {&a_, &b_, &c_};
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    std::thread poll([&] {
        for (int n = 1; n <= kRounds; ++n) {
            for (const UnitInfo* u : units) {
                for (int i = 0; i < 5; ++i)
                    sink_.request(Stamp::now(u), {1, 0x42, RequestResult::Answered, ""});
                RoundEvent r;
                r.outcome = RoundEvent::Published;
                r.record = record_with(static_cast<float>(n), nullptr);
                sink_.round(Stamp::now(u), r);
                sink_.round_end();
            }
        }
        done = true;
    });
    const auto answered = static_cast<int>(RequestResult::Answered);
    std::uint64_t seen[3] = {};
    int scrapes = 0;
    for (; !done && scrapes < 1000000; ++scrapes) {
        const auto s = sink_.snapshot();
        std::uint64_t now[3];
        for (std::size_t i = 0; i < 3; ++i) {
            const UnitSnapshot& u = s->units[i];
            now[i] = u.rounds[RoundEvent::Published];
            EXPECT_EQ(u.requests[answered], 5 * now[i]) << "unit " << i << ", scrape " << scrapes;
            if (now[i] != 0) {
                EXPECT_EQ(readings_of(u.record.data()).at(0).value, static_cast<double>(now[i]));
            }
            EXPECT_GE(now[i], seen[i]);
            seen[i] = now[i];
        }
        EXPECT_TRUE(now[0] >= now[1] && now[1] >= now[2] && now[2] + 1 >= now[0])
            << now[0] << " " << now[1] << " " << now[2];
        if (HasFailure()) break;
    }
    poll.join();
    const auto s = sink_.snapshot();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->units[i].rounds[RoundEvent::Published], std::uint64_t{kRounds});
        EXPECT_EQ(readings_of(s->units[i].record.data()).at(0).value, kRounds);
    }
    EXPECT_GT(scrapes, 0);
}

// Each reason counts under its own label and member, named by the reasons'
// table; a chunk that came in and was not refused counts under none.
TEST_F(MetricsTest, RefusedFramesByReason) {
    // This thread polls ttyA.
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::Answered, ""});
    // Reason number i is sent i + 1 times, so the first counts 1, the second 2 and so on. As no
    // two counts are equal, a swapped label or member shows up.
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i)
        for (std::size_t n = 0; n <= i; ++n)
            sink_.frame(Stamp::now(), refused(kRefusedReasons[i].reason, "2"));
    // These frames keep the reason bad checksum but have other fates. If the sink looked at the
    // reason alone, that count would be nine too high.
    for (const FrameFate f : {FrameFate::Taken, FrameFate::Noise, FrameFate::LeftOver,
                              FrameFate::ThrownAway, FrameFate::Interrupted, FrameFate::LineLost,
                              FrameFate::Incomplete, FrameFate::Late, FrameFate::AfterTimeout}) {
        FrameEvent e = refused(RefusedReason::BadChecksum);
        e.fate = f;
        sink_.frame(Stamp::now(), e);
    }
    // The fate stays Refused here and the frame is one that was sent, so the direction alone must
    // keep it from being counted.
    FrameEvent sent = refused(RefusedReason::BadChecksum);
    sent.sent = true;
    sink_.frame(Stamp::now(), sent);
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    const Json::Value line = status_json(*sink_.snapshot())["lines"][0]["refused_frames"];
    // The JSON lists the reasons of the table and nothing else, whether or not the text names them
    // too.
    EXPECT_EQ(line.size(), kRefusedReasonCount);
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i) {
        const char* name = kRefusedReasons[i].name;
        EXPECT_TRUE(has_line(text, "glacio_refused_frames_total{line=\"/dev/ttyA\",reason=\"" +
                                       std::string(name) + "\"} " + std::to_string(i + 1)))
            << name << "\nin\n" << text;
        EXPECT_EQ(line[name].asUInt64(), i + 1) << name;
    }
}

// Frames carry no unit; each line is polled by a thread of its own, and the
// thread's line is learnt from the first event of a unit on it.
TEST_F(MetricsTest, RefusedFramesCountOnTheLineOfTheirThread) {
    std::thread other([this] {
        // This thread has not yet shown which line it polls. The frame must be kept and credited
        // once the next event names a unit, which is why ttyB ends with two refusals and not one.
        sink_.frame(Stamp::now(), refused(RefusedReason::BadLength));
        sink_.request(Stamp::now(&c_), {1, 0x42, RequestResult::Refused, "bad length"});
        sink_.frame(Stamp::now(), refused(RefusedReason::BadLength));
        sink_.late(Stamp::now(), {0x42, 700});
    });
    // Joining first keeps the two threads from feeding the sink at the same time here. The main
    // thread then shows its own line with a request, and its round_end() publishes what both have
    // sent.
    other.join();
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::Answered, ""});
    sink_.frame(Stamp::now(), refused(RefusedReason::Truncated));
    sink_.round_end();
    const auto s = sink_.snapshot();
    ASSERT_EQ(s->lines.size(), 2u);
    EXPECT_EQ(s->lines[1].port, "/dev/ttyB");
    // The counts sit in an array by table position, so the reason has to be turned into its index
    // first.
    const auto bad_length = reason_index(RefusedReason::BadLength);
    const auto truncated = reason_index(RefusedReason::Truncated);
    EXPECT_EQ(s->lines[1].refused[bad_length], 2u);
    EXPECT_EQ(s->lines[1].late, 1u);
    EXPECT_EQ(s->lines[0].refused[bad_length], 0u);
    EXPECT_EQ(s->lines[0].refused[truncated], 1u);
}

}  // namespace
}  // namespace tool
