// The metrics sink fed events as the poll loop sends them, and what the
// snapshot shows in each format.
#include "host/http/metrics.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/options/options.h"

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

std::array<unsigned char, glacio::kRecordSize> record_with(float first, const char* alarm_key) {
    std::array<unsigned char, glacio::kRecordSize> r{};
    glacio::store_float(r.data() + offsetof(Glacio8000_data_t, analog_42), first);
    glacio::store_float(r.data() + offsetof(Glacio8000_data_t, analog_47) + 4, 30.5f);
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (alarm_key != nullptr && std::string(row.key) == alarm_key) r[row.offset] = row.value;
    return r;
}

FrameEvent refused(RefusedReason reason, std::string detail = {}) {
    return {false, {}, 5, FrameFate::Refused, {reason, std::move(detail)}};
}

Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Two units on one line, one on another, as a run would set them up.
class MetricsTest : public ::testing::Test {
protected:
    MetricsTest()
        : a_{1, "", "/dev/ttyA"}, b_{2, "store", "/dev/ttyA"}, c_{1, "", "/dev/ttyB"},
          sink_({"9.9.9", "/p/plug.so", ""}, {{&a_, 19200}, {&b_, 9600}, {&c_, 19200}}) {}

    void publish(const UnitInfo& u, float first, const char* alarm = nullptr) {
        RoundEvent r;
        r.number = 1;
        r.outcome = RoundEvent::Published;
        r.record = record_with(first, alarm);
        sink_.round(Stamp::now(&u), r);
        sink_.round_end();
    }
    void abandon(const UnitInfo& u) {
        RoundEvent r;
        r.outcome = RoundEvent::Abandoned;
        sink_.round(Stamp::now(&u), r);
        sink_.round_end();
    }
    const UnitSnapshot& unit(std::size_t i) { return (snap_ = sink_.snapshot())->units.at(i); }

    UnitInfo a_, b_, c_;
    MetricsSink sink_;
    std::shared_ptr<const Snapshot> snap_;
};

// After a reload: a unit that stays keeps its counts and its chart, one
// taken out is gone, a new one starts at nothing, and so does its line.
TEST_F(MetricsTest, UnitsChangedByAReloadKeepWhatStays) {
    publish(a_, 24.1f);
    publish(b_, 1.0f);
    sink_.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyB", "Input/output error", 0});
    const UnitInfo d{3, "", "/dev/ttyC"};
    sink_.set_units({{&d, 9600}, {&a_, 19200}});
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
    const auto h = sink_.history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0].empty());
    EXPECT_EQ(h[1].size(), 1u);
    EXPECT_EQ(metrics_text(*s, false).find("unit=\"store\""), std::string::npos);
}

TEST_F(MetricsTest, UpFollowsPublishingStaleAndTheLine) {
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

    publish(b_, 1.0f);
    publish(c_, 2.0f);
    sink_.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyA", "Input/output error", 0});
    sink_.round_end();
    EXPECT_FALSE(unit(0).up());
    EXPECT_FALSE(unit(1).up()) << "every unit on the lost line";
    EXPECT_TRUE(unit(2).up()) << "a unit on another line";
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
    for (int i = 0; i < 8; ++i) publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up");
    for (int i = 0; i < 2; ++i) abandon(a_), publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up") << "2 of 12 failed";
    abandon(a_);
    publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "warning") << "3 of 14 failed";
    EXPECT_EQ(status_json(*snap_)["units"][0]["recent_rounds"]["failed"].asInt(), 3);
    for (int i = 0; i < 20; ++i) publish(a_, 20);
    EXPECT_STREQ(unit(0).state(), "up") << "the failures left the window";
    EXPECT_STREQ(unit(1).state(), "waiting");
}

// The site's names and units: labels on the readings, the metric names as
// ever; values scaled in the metrics, the status and the history.
TEST(MetricsFields, NamesAndUnitsAsLabelsAndValuesScaled) {
    const UnitInfo u{1, "", "/dev/ttyA"};
    FieldLabels fields;
    fields["analog_42[0]"] = {"return air", "°C", 1};
    fields["analog_42[1]"] = {"", "kPa", 0.5};
    MetricsSink sink({"1", "/p", "", "north", "box", fields}, {{&u, 19200}});
    RoundEvent r;
    r.outcome = RoundEvent::Published;
    r.record = record_with(24, nullptr);
    glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_42) + 4, 3.0f);
    const double second = 3.0;
    sink.round(Stamp::now(&u), r);
    sink.round_end();
    const Snapshot& s = *sink.snapshot();
    const std::string text = metrics_text(s, false);
    EXPECT_TRUE(has_line(text, "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"0\","
                               "name=\"return air\",unit_of_measurement=\"°C\"} 24"))
        << text;
    EXPECT_TRUE(has_line(text, "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"1\","
                               "unit_of_measurement=\"kPa\"} 1.5"));
    EXPECT_TRUE(has_line(text, "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"2\"} 0"))
        << "a reading the site did not name has its labels as ever";
    const Json::Value st = status_json(s);
    EXPECT_EQ(st["site"].asString(), "north");
    EXPECT_EQ(st["host"].asString(), "box");
    EXPECT_EQ(st["fields"]["analog_42[0]"]["name"].asString(), "return air");
    EXPECT_DOUBLE_EQ(st["units"][0]["readings"]["analog_42"][1].asDouble(), second * 0.5);
    const Json::Value h = parsed(history_text(s, sink.history()));
    EXPECT_DOUBLE_EQ(h["units"][0]["points"][0][2].asDouble(), second * 0.5);
    EXPECT_EQ(h["fields"]["analog_42[1]"]["unit"].asString(), "kPa");
}

TEST_F(MetricsTest, SnapshotIsPublishedOnlyAtRoundEnd) {
    publish(a_, 24.1f);
    const auto before = sink_.snapshot();
    RoundEvent r;
    r.outcome = RoundEvent::Published;
    r.record = record_with(99.0f, nullptr);
    sink_.round(Stamp::now(&a_), r);
    EXPECT_EQ(sink_.snapshot(), before);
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

TEST_F(MetricsTest, TextFormat) {
    publish(a_, 24.1f, "glacio8000_17");
    abandon(a_);
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::NotSent, "not sent: gone"});
    sink_.frame(Stamp::now(), refused(RefusedReason::BadChecksum));
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    for (const char* line : {
             "glacio_unit_up{unit=\"1\"} 1",
             "glacio_unit_up{unit=\"store\"} 0",
             "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"0\"} 24.1",
             "glacio_reading{unit=\"1\",field=\"analog_47\",index=\"1\"} 30.5",
             "glacio_alarm_active{unit=\"1\",key=\"glacio8000_17\",alarm_id=\"12017\",level=\"2\","
             "label=\"energy-saving card fault\"} 1",
             "glacio_alarm_active{unit=\"1\",key=\"glacio8000_7\",alarm_id=\"12017\",level=\"4\","
             "label=\"filter maintenance due\"} 0",
             "glacio_rounds_total{unit=\"1\",outcome=\"published\"} 1",
             "glacio_rounds_total{unit=\"1\",outcome=\"abandoned\"} 1",
             "glacio_requests_total{unit=\"1\",result=\"not_sent\"} 1",
             "glacio_refused_frames_total{line=\"/dev/ttyA\",reason=\"bad_checksum\"} 1",
             "glacio_unit_info{unit=\"store\",address=\"2\",name=\"store\",port=\"/dev/ttyA\","
             "baud=\"9600\"} 1",
             "# TYPE glacio_rounds_total counter",
             "# TYPE glacio_run_info gauge",
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\nin\n" << text;
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    EXPECT_EQ(text.find("glacio_reading{unit=\"store\""), std::string::npos)
        << "no readings before a unit's first record";
}

TEST_F(MetricsTest, OpenMetricsNamesFamiliesWithoutTheirSuffixAndEnds) {
    publish(a_, 24.1f);
    const std::string text = metrics_text(*sink_.snapshot(), true);
    for (const char* line : {
             "# TYPE glacio_rounds counter",
             "glacio_rounds_total{unit=\"1\",outcome=\"published\"} 1",
             "# TYPE glacio_run info",
             "glacio_run_info{version=\"9.9.9\",plugin=\"/p/plug.so\",plugin_version=\"\"} 1",
             "# UNIT glacio_last_published_round_timestamp_seconds seconds",
         })
        EXPECT_TRUE(has_line(text, line)) << line;
    ASSERT_GE(text.size(), 6u);
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

TEST(MetricsFormat, LabelValuesAreEscaped) {
    const UnitInfo u{1, "", "/dev/tty\"x\\y\nz"};
    MetricsSink sink({"1", "/p/a\"b", ""}, {{&u, 19200}});
    const std::string text = metrics_text(*sink.snapshot(), false);
    EXPECT_NE(text.find("line=\"/dev/tty\\\"x\\\\y\\nz\""), std::string::npos) << text;
    EXPECT_NE(text.find("plugin=\"/p/a\\\"b\""), std::string::npos);
}

TEST(MetricsFormat, AcceptHeader) {
    EXPECT_TRUE(wants_openmetrics(
        "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
        "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
    EXPECT_FALSE(wants_openmetrics("text/plain;version=0.0.4"));
    EXPECT_FALSE(wants_openmetrics(""));
}

// Each reason counts under its own label and member, named by the reasons'
// table; a chunk that came in and was not refused counts under none.
TEST_F(MetricsTest, RefusedFramesByReason) {
    // This thread polls ttyA.
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::Answered, ""});
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i)
        for (std::size_t n = 0; n <= i; ++n)
            sink_.frame(Stamp::now(), refused(kRefusedReasons[i].reason, "2"));
    for (const FrameFate f : {FrameFate::Taken, FrameFate::Noise, FrameFate::LeftOver,
                              FrameFate::ThrownAway, FrameFate::Interrupted, FrameFate::LineLost,
                              FrameFate::Incomplete, FrameFate::Late, FrameFate::AfterTimeout}) {
        FrameEvent e = refused(RefusedReason::BadChecksum);
        e.fate = f;
        sink_.frame(Stamp::now(), e);
    }
    FrameEvent sent = refused(RefusedReason::BadChecksum);
    sent.sent = true;
    sink_.frame(Stamp::now(), sent);
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    const Json::Value line = status_json(*sink_.snapshot())["lines"][0]["refused_frames"];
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
        sink_.frame(Stamp::now(), refused(RefusedReason::BadLength));
        sink_.request(Stamp::now(&c_), {1, 0x42, RequestResult::Refused, "bad length"});
        sink_.frame(Stamp::now(), refused(RefusedReason::BadLength));
        sink_.late(Stamp::now(), {0x42, 700});
    });
    other.join();
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::Answered, ""});
    sink_.frame(Stamp::now(), refused(RefusedReason::Truncated));
    sink_.round_end();
    const auto s = sink_.snapshot();
    ASSERT_EQ(s->lines.size(), 2u);
    EXPECT_EQ(s->lines[1].port, "/dev/ttyB");
    const auto bad_length = reason_index(RefusedReason::BadLength);
    const auto truncated = reason_index(RefusedReason::Truncated);
    EXPECT_EQ(s->lines[1].refused[bad_length], 2u);
    EXPECT_EQ(s->lines[1].late, 1u);
    EXPECT_EQ(s->lines[0].refused[bad_length], 0u);
    EXPECT_EQ(s->lines[0].refused[truncated], 1u);
}

TEST_F(MetricsTest, StatusJson) {
    publish(a_, 24.1f, "glacio8000_17");
    ControlRequest req{106, 25, "106:25"};
    ControlEvent c;
    c.request = &req;
    c.sent = c.answered = c.have_status = true;
    c.status = 1;
    sink_.control(Stamp::now(&a_), c);
    sink_.round_end();
    const Json::Value v = status_json(*sink_.snapshot());
    const Json::Value& u = v["units"][0];
    EXPECT_EQ(u["unit"].asString(), "1");
    EXPECT_TRUE(u["up"].asBool());
    EXPECT_EQ(json_text(u["readings"]["analog_42"]), "[24.1,0.0,0.0]");
    EXPECT_EQ(u["readings"]["byte_43"].asInt(), 0);
    ASSERT_EQ(u["alarms"].size(), 1u);
    EXPECT_EQ(u["alarms"][0]["key"].asString(), "glacio8000_17");
    EXPECT_EQ(u["alarms"][0]["label"].asString(), "energy-saving card fault");
    EXPECT_EQ(u["alarms"][0]["level_name"].asString(), "critical");
    EXPECT_EQ(u["last_control"]["value"].asInt(), 25);
    EXPECT_EQ(u["last_control"]["status_text"].asString(), "ok");
    EXPECT_EQ(u["controls"]["carried_out"].asInt(), 1);
    EXPECT_TRUE(v["units"][1]["last_control"].isNull());
    EXPECT_EQ(v["units"][1]["readings"].size(), 0u);
}

TEST_F(MetricsTest, HistoryHoldsThePublishedReadings) {
    for (int i = 0; i < 5; ++i) publish(a_, 20.0f + static_cast<float>(i));
    const auto h = sink_.history();
    ASSERT_EQ(h.size(), 3u);
    ASSERT_FALSE(h[0].empty());
    EXPECT_EQ(h[0].front().values.at(0), 20.0f);
    EXPECT_EQ(h[0].back().values.at(0), 24.0f);
    EXPECT_EQ(h[0].front().values.size(), history_series().size());
    EXPECT_TRUE(h[1].empty());
    const Json::Value j = parsed(history_text(*sink_.snapshot(), h));
    EXPECT_EQ(j["series"][0].asString(), "analog_42[0]");
    EXPECT_EQ(j["units"][0]["points"][0][1].asDouble(), 20.0);
    EXPECT_EQ(j["units"][0]["unit"].asString(), "1");
}

Readings readings_at(float first, float rest = 5) {
    Readings r;
    r.fill(rest);
    r[0] = first;
    return r;
}

// An hour of a round a second is some 240 buckets: a point or two each,
// the spike of one round inside a bucket among them, no reading that is no
// number in a bucket of numbers, and nothing older than the hour.
TEST(ChartHistory, ABucketKeepsItsLowAndHighInTheOrderTheyCame) {
    ChartHistory h;
    const double t0 = 1797600000;
    for (int i = 0; i < 2 * 3600; ++i) {
        Readings r = readings_at(20);
        if (i == 5000) r[0] = 95;   // a spike
        if (i == 5001) r[0] = -40;  // and a dip straight after
        if (i % 7 == 0) r[3] = NAN;
        h.add(t0 + i, r);
    }
    h.add(t0 + 10, readings_at(500));  // before the last: dropped
    const std::vector<HistoryPoint> points = h.points();
    EXPECT_LE(points.size(), 2 * static_cast<std::size_t>(3600 / ChartHistory::kBucketSeconds + 1));
    EXPECT_GE(points.size(), static_cast<std::size_t>(3600 / ChartHistory::kBucketSeconds));
    EXPECT_GE(points.front().time, t0 + 3600 - ChartHistory::kBucketSeconds);
    std::size_t spike = points.size(), dip = points.size();
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (k > 0) {
            EXPECT_GE(points[k].time, points[k - 1].time);
        }
        if (points[k].values[0] == 95) spike = k;
        if (points[k].values[0] == -40) dip = k;
        EXPECT_FALSE(std::isnan(points[k].values[3])) << k;
        EXPECT_NE(points[k].values[0], 500.0f);
    }
    ASSERT_LT(spike, points.size()) << "the spike is kept";
    ASSERT_LT(dip, points.size());
    EXPECT_EQ(dip, spike + 1) << "the high came first";
    // A steady reading is one point per bucket.
    ChartHistory flat;
    for (int i = 0; i < 600; ++i) flat.add(t0 + i, readings_at(20));
    EXPECT_EQ(flat.points().size(), static_cast<std::size_t>(600 / ChartHistory::kBucketSeconds));
    // A bucket where a reading was never a number shows it as none.
    ChartHistory none;
    none.add(t0, readings_at(NAN));
    none.add(t0 + 1, readings_at(NAN, 7));
    ASSERT_EQ(none.points().size(), 2u);
    EXPECT_TRUE(std::isnan(none.points()[0].values[0]));
}

// The body of /api/history as the JSON writer wrote it from a value of the
// whole history: the reference, kept here to hold the text to it.
std::string history_by_value(const Snapshot& s, const std::vector<std::vector<HistoryPoint>>& h) {
    const auto number = [](double v) { return std::isfinite(v) ? Json::Value(v) : Json::Value(); };
    const ShownReadings shown(s.info.fields);
    Json::Value v(Json::objectValue);
    v["readings"] = reading_list(shown);
    v["series"] = Json::Value(Json::arrayValue);
    const std::vector<std::string> series = history_series();
    for (const std::string& name : series) v["series"].append(name);
    if (!s.info.fields.empty()) {
        Json::Value f(Json::objectValue);
        for (const auto& [key, l] : s.info.fields) {
            f[key]["name"] = l.name;
            f[key]["unit"] = l.unit;
            f[key]["scale"] = l.scale;
        }
        v["fields"] = f;
    }
    v["units"] = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < s.units.size() && i < h.size(); ++i) {
        Json::Value u(Json::objectValue);
        u["unit"] = s.units[i].label;
        u["points"] = Json::Value(Json::arrayValue);
        for (const HistoryPoint& p : h[i]) {
            Json::Value point(Json::arrayValue);
            point.append(p.time);
            for (std::size_t k = 0; k < p.values.size(); ++k)
                point.append(number(shown.reading(k, p.values[k]).value));
            u["points"].append(point);
        }
        v["units"].append(u);
    }
    return json_text(v);
}

// The text written straight is the writer's, byte for byte: readings of
// random bit patterns and of tenths, times of every size, scales, labels
// and the site's texts of any bytes.
TEST(HistoryText, IsWhatTheJsonWriterWroteFromAValue) {
    std::mt19937_64 rng(23);
    const auto any_float = [&] {
        const auto bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    const auto any_double = [&] {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    const auto any_text = [&] {
        std::string t;
        for (std::size_t n = rng() % 12; n > 0; --n) t += static_cast<char>(rng() % 256);
        return t;
    };
    std::size_t values = 0;
    for (int round = 0; round < 200; ++round) {
        Snapshot s;
        if (round % 3 != 0) {
            s.info.fields["analog_42[0]"] = {any_text(), any_text(), 1};
            s.info.fields[round % 2 ? "analog_47[1]" : "analog_42[2]"] = {"", "kPa",
                                                                          std::ldexp(any_double(), -900)};
            s.info.fields[any_text()] = {any_text(), "", 0.1};
        }
        std::vector<std::vector<HistoryPoint>> h(1 + rng() % 3);
        for (auto& unit : h) {
            UnitSnapshot u;
            u.label = round % 5 == 0 ? any_text() : std::to_string(rng() % 255);
            s.units.push_back(u);
            for (std::size_t n = rng() % 40; n > 0; --n) {
                HistoryPoint p;
                switch (rng() % 4) {
                    case 0: p.time = any_double(); break;
                    case 1: p.time = 1797600000 + static_cast<double>(rng() % 100000000) / 1e6; break;
                    case 2: p.time = static_cast<double>(rng() % 100000); break;
                    default: p.time = -static_cast<double>(rng() % 1000) / 8;
                }
                for (std::size_t k = 0; k < kReadingCount; ++k) {
                    switch (rng() % 3) {
                        case 0: p.values.push_back(any_float()); break;
                        case 1: p.values.push_back(static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 10); break;
                        default: p.values.push_back(static_cast<float>(rng() % 1000));
                    }
                }
                values += p.values.size();
                unit.push_back(std::move(p));
            }
        }
        if (round % 7 == 0) s.units.pop_back();  // a unit of the history not in the snapshot
        ASSERT_EQ(history_text(s, h), history_by_value(s, h)) << "round " << round;
    }
    EXPECT_GT(values, 10000u);
}

// What any daemon's metrics carry: the process as /proc/self says, the
// build, and how the last reload went, as set at that reload.
TEST_F(MetricsTest, TheProcessItsBuildAndItsLastReload) {
    sink_.set_reload(false, 1797600000.5);
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    const auto value = [&](const std::string& name) {
        const std::size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " missing";
            return -1.0;
        }
        return std::stod(text.substr(at + name.size() + 2));
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(value("process_start_time_seconds"), now - 86400);
    EXPECT_LE(value("process_start_time_seconds"), now + 1);
    EXPECT_GE(value("process_open_fds"), 3);
    EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    // A user-mode emulator gives its own process's figures as 0.
    if (!GLACIO_EMULATED) {
        EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
    }
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_EQ(value("glacio_config_last_reload_successful"), 0);
    EXPECT_EQ(value("glacio_config_last_reload_success_timestamp_seconds"), 1797600000.5);
    EXPECT_NE(text.find("glacio_build_info{version=\"9.9.9\",compiler=\""), std::string::npos);

    const Json::Value daemon = status_json(*sink_.snapshot())["daemon"];
    EXPECT_FALSE(daemon["reload_successful"].asBool());
    EXPECT_GE(daemon["open_fds"].asDouble(), 3);
}

// The text format as Prometheus' own linter reads it.
TEST_F(MetricsTest, PromtoolAcceptsTheTextFormat) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus; scripts/deps.sh)";
    publish(a_, 24.1f, "glacio8000_17");
    publish(c_, 1.5f);
    ControlRequest req{100, 0, "100"};
    ControlEvent c;
    c.request = &req;
    c.have_status = true;
    c.status = -1;
    sink_.control(Stamp::now(&c_), c);
    sink_.round_end();
    const std::string path = ::testing::TempDir() + "glacio_metrics_" + std::to_string(getpid());
    std::ofstream(path) << metrics_text(*sink_.snapshot(), false);
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << "promtool's lint findings";
}

}  // namespace
}  // namespace tool
