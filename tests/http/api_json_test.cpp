// What /api/status and /api/history say of a snapshot, and the charts'
// buckets behind /api/history.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/http/metrics.h"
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
            s.info.fields[round % 2 ? "analog_47[1]" : "analog_42[2]"] = {
                "", "kPa", std::ldexp(any_double(), -900)};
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
                    case 1:
                        p.time = 1797600000 + static_cast<double>(rng() % 100000000) / 1e6;
                        break;
                    case 2: p.time = static_cast<double>(rng() % 100000); break;
                    default: p.time = -static_cast<double>(rng() % 1000) / 8;
                }
                for (std::size_t k = 0; k < kReadingCount; ++k) {
                    switch (rng() % 3) {
                        case 0: p.values.push_back(any_float()); break;
                        case 1:
                            p.values.push_back(
                                static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 10);
                            break;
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

}  // namespace
}  // namespace tool
