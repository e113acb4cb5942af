// What the printing sinks make of a summary's refused frames and of a
// refused frame: every reason under its own name, in the reasons' order.
#include "host/print/print.h"

#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/print/output.h"
#include "host/record/json.h"
#include "tests/record/random_records.h"
#include "tests/support/sweep.h"
#include "tests/support/written.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tool {
namespace {

using test_support::Written;

// Reason i refused i+1 frames; every other count is 0.
Summary refusing_summary() {
    Summary s;
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i) {
        s.refused_frames[i] = i + 1;
        s.frames_refused += i + 1;
    }
    return s;
}

TEST(PrintSummary, TextNamesEveryReasonThatRefusedAFrame) {
    Summary s = refusing_summary();
    s.refused_frames[reason_index(RefusedReason::BadHex)] = 0;
    s.frames_refused -= 2;
    Written w;
    TextSink(w.out(), false).summary(Stamp::now(), s);
    EXPECT_NE(w.text().find("; 43 frames refused (bad_checksum 1, bad_length 3, too_long 4, "
                            "truncated 5, wrong_address 6, wrong_version 7, wrong_class 8, "
                            "link_errors 9)\n"),
              std::string::npos)
        << w.text();
}

// The stale line says where to look when the line can tell: a unit never
// heard, or one silent where the others answer.
TEST(PrintUnit, StaleLineCarriesTheHintOfItsCause) {
    const UnitInfo unit{9, "", "/dev/ttyS0"};
    for (const StaleCauseRow& row : kStaleCauses) {
        Written w;
        TextSink(w.out(), false).unit(Stamp::now(&unit), {UnitEvent::Stale, 9, 3, row.cause});
        const std::string line =
            "  unit 9  stale: 3 rounds in a row failed" +
            (std::string(row.text).empty() ? "" : "; " + std::string(row.text)) + "\n";
        EXPECT_NE(w.text().find(line), std::string::npos) << w.text();
    }
    EXPECT_NE(std::string(stale_cause_row(StaleCause::UnitOnly).text).find("the line is fine"),
              std::string::npos);
}

TEST(PrintSummary, JsonHasAMemberForEveryReason) {
    Written w;
    JsonSink(w.out(), false).summary(Stamp::now(), refusing_summary());
    EXPECT_NE(w.text().find("\"frames_refused\":45,\"refused_frames\":{\"bad_checksum\":1,"
                            "\"bad_hex\":2,\"bad_length\":3,\"too_long\":4,\"truncated\":5,"
                            "\"wrong_address\":6,\"wrong_version\":7,\"wrong_class\":8,"
                            "\"link_errors\":9},"),
              std::string::npos)
        << w.text();
}

// A published round: analog_42 23.5 12.34 -0.04, byte_43 0x5A, analog_47 1 to 6.
RoundEvent published_round() {
    RoundEvent r;
    r.number = 7;
    r.outcome = RoundEvent::Published;
    r.ms = 12;
    const float a42[] = {23.5f, 12.34f, -0.04f};
    for (std::size_t i = 0; i < 3; ++i)
        glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_42) + 4 * i, a42[i]);
    r.record[offsetof(Glacio8000_data_t, byte_43)] = 0x5A;
    for (std::size_t i = 0; i < 6; ++i)
        glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_47) + 4 * i,
                            static_cast<float>(i + 1));
    return r;
}

// What follows the time stamp on the one line written.
std::string after_time(const std::string& text) {
    const std::size_t sep = text.find("  ");
    return sep == std::string::npos ? text : text.substr(sep + 2);
}

TEST(PrintRound, FieldsNameScaleAndGiveUnitsToTheReadings) {
    const UnitInfo unit{1, "", "/dev/ttyA"};
    struct Case {
        const char* what;
        FieldLabels fields;
        std::string text;      // the round line after its time
        std::string readings;  // the JSON object's "readings"; "" for none
    };
    const std::string a47 = "  analog_47[0] 1.0  analog_47[1] 2.0  analog_47[2] 3.0  analog_47[3] 4.0"
                            "  analog_47[4] 5.0  analog_47[5] 6.0";
    const std::vector<Case> cases = {
        {"no fields",
         {},
         "unit 1  round 7  published  analog_42 23.5 12.3 -0.0  byte_43 5A  analog_47 1.0 2.0 3.0 "
         "4.0 5.0 6.0  alarms none  12 ms\n",
         ""},
        {"a name and a unit",
         {{"analog_42[0]", {"return air", "°C", 1}}},
         "unit 1  round 7  published  return air 23.5 °C  analog_42[1] 12.3  analog_42[2] -0.0  "
         "byte_43 5A" + a47 + "  alarms none  12 ms\n",
         R"({"analog_42[0]":{"name":"return air","unit":"°C","value":23.5}})"},
        {"a name only",
         {{"analog_47[1]", {"fan", "", 1}}},
         "unit 1  round 7  published  analog_42[0] 23.5  analog_42[1] 12.3  analog_42[2] -0.0  "
         "byte_43 5A  analog_47[0] 1.0  fan 2.0  analog_47[2] 3.0  analog_47[3] 4.0  "
         "analog_47[4] 5.0  analog_47[5] 6.0  alarms none  12 ms\n",
         R"({"analog_47[1]":{"name":"fan","value":2.0}})"},
        {"scales",
         {{"analog_42[1]", {"", "", 10}}, {"analog_47[2]", {"", "bar", 0.1}}},
         "unit 1  round 7  published  analog_42[0] 23.5  analog_42[1] 123.4  analog_42[2] -0.0  "
         "byte_43 5A  analog_47[0] 1.0  analog_47[1] 2.0  analog_47[2] 0.3 bar  analog_47[3] 4.0  "
         "analog_47[4] 5.0  analog_47[5] 6.0  alarms none  12 ms\n",
         R"({"analog_42[1]":{"value":123.4},"analog_47[2]":{"unit":"bar","value":0.3}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Written text, json;
        TextSink(text.out(), false, c.fields).round(Stamp::now(&unit), published_round());
        EXPECT_EQ(after_time(text.text()), c.text);
        JsonSink(json.out(), false, c.fields).round(Stamp::now(&unit), published_round());
        const std::string object = json.text();
        const std::size_t at = object.find(",\"readings\":");
        if (c.readings.empty()) {
            EXPECT_EQ(at, std::string::npos) << object;
        } else {
            ASSERT_NE(at, std::string::npos) << object;
            EXPECT_EQ(object.substr(at), ",\"readings\":" + c.readings + "}\n");
        }
        // Whatever the fields, the record's own members are as they were.
        EXPECT_NE(object.find("\"analog_42\":[23.5,12.34,-0.04],"
                              "\"analog_47\":[1.0,2.0,3.0,4.0,5.0,6.0],"),
                  std::string::npos)
            << object;
    }
}

TEST(FrameLog, ARefusedFrameWithWhatItHeld) {
    Written w;
    FrameLog log(w.out());
    log.frame(Stamp::now(),
              {false, {'~', 'A'}, 2, FrameFate::Refused, {RefusedReason::WrongAddress, "2"}});
    log.frame(Stamp::now(), {false, {}, 7, FrameFate::ThrownAway, {}});
    log.frame(Stamp::now(), {true, {'~'}, 1, FrameFate::Taken, {}});
    const std::string text = w.text();
    EXPECT_NE(text.find("  rx ~A  (answer from address 2)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  rx 7 bytes thrown away before the request\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  tx ~\n"), std::string::npos) << text;
}

// A plugin line is shown once while it repeats; the count comes when the
// line changes and at the end, never for a line shown once.
TEST(PluginLines, RepeatsAreCountedUntilTheLineChanges) {
    RepeatedLines lines(false);
    std::string shown;
    for (const char* line : {"rvSize is 0", "rvSize is 0", "rvSize is 0", "rvSize is 2", "x", "x"})
        shown += lines.take(line);
    shown += lines.end();
    EXPECT_EQ(shown,
              "plugin: rvSize is 0\n"
              "glacio-host run: the plugin printed \"rvSize is 0\" 2 more times\n"
              "plugin: rvSize is 2\n"
              "plugin: x\n"
              "glacio-host run: the plugin printed \"x\" 1 more time\n");
    EXPECT_EQ(lines.end(), "");

    RepeatedLines every(true);
    EXPECT_EQ(every.take("a") + every.take("a") + every.end(), "plugin: a\nplugin: a\n");
}

// ---- A round's object as it was written: the record a JsonCpp value. ----

std::string old_readings_json(const std::array<unsigned char, glacio::kRecordSize>& record,
                              const ShownReadings& shown) {
    const Readings values = RecordReader(record.data()).readings();
    JsonObject o;
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading l = shown.reading(i, values[i]);
        if (!l.labelled) continue;
        JsonObject r;
        if (!l.name.empty()) r.text("name", l.name);
        if (!l.unit.empty()) r.text("unit", l.unit);
        r.raw("value", std::isfinite(l.value) ? json_text(Json::Value(l.value)) : "null");
        o.raw(l.key, r.str());
    }
    return o.str();
}

std::string old_round_object(const Stamp& t, const RoundEvent& r, const ShownReadings& shown) {
    JsonObject o;
    o.text("time", iso_time(t.wall));
    if (t.unit != nullptr) {
        if (t.unit->name.empty())
            o.integer("unit", t.unit->address);
        else
            o.text("unit", t.unit->name);
    }
    o.integer("round", r.number);
    o.text("outcome", round_outcome_name(r.outcome));
    o.boolean("published", r.outcome == RoundEvent::Published);
    o.integer("ms", r.ms);
    if (r.outcome == RoundEvent::Published) {
        const Json::Value v = record_json(r.record.data());
        for (const std::string& name : v.getMemberNames()) o.raw(name, json_text(v[name]));
        if (shown.any()) o.raw("readings", old_readings_json(r.record, shown));
    } else {
        o.text("request", r.request);
        o.text("reason", r.why);
    }
    return o.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    if (from != text.size()) lines.push_back(text.substr(from));
    return lines;
}

// Each sink its own fields (none, or random readings named with texts of
// any bytes and scaled by anything from 0 to what overflows), units with
// and without names of any bytes, and a run of rounds of every outcome:
// records of random bytes, readings of every kind, alarms; times from 1970
// on, in steps within a second, across seconds and backwards.
TEST(PrintRound, JsonAsTheJsonValueMadeIt) {
    test_data::RandomRecords random(20261220);
    const double scales[] = {1, 0.1, 10, -0.5, 0, 1e300, -1e-300, 3.7, 1.0 / 3, 1e-7};
    for (int s = 0; s < 40; ++s) {
        SCOPED_TRACE("sink " + std::to_string(s));
        FieldLabels fields;
        if (s % 4 != 0)
            for (std::size_t n = random.pick(kReadingCount) + 1; n != 0; --n) {
                FieldLabel& l = fields[reading_name(random.pick(kReadingCount))];
                l.name = random.pick(3) == 0 ? std::string() : random.text();
                l.unit = random.pick(3) == 0 ? std::string() : random.text();
                l.scale = random.pick(3) == 0 ? static_cast<double>(random.reading())
                                              : scales[random.pick(std::size(scales))];
            }
        std::vector<UnitInfo> units(4);
        for (UnitInfo& u : units) {
            u.address = static_cast<std::uint8_t>(random.bits());
            u.name = random.pick(2) == 0 ? std::string() : random.text();
        }
        const ShownReadings shown(fields);
        Written w;
        JsonSink sink(w.out(), false, fields);
        std::vector<std::string> want;
        auto wall = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(static_cast<long long>(random.bits()) * 1000 +
                                      static_cast<long long>(random.pick(1000))));
        for (std::size_t i = 0; i < test_support::swept(300); ++i) {
            switch (random.pick(4)) {
                case 0: wall += std::chrono::milliseconds(random.pick(100000)); break;
                case 1: wall -= std::chrono::milliseconds(random.pick(3000)); break;
                default: wall += std::chrono::milliseconds(random.pick(400)); break;
            }
            RoundEvent r;
            r.number = random.bits();
            r.outcome = kRoundOutcomes[random.pick(random.pick(2) == 0 ? 1 : kRoundOutcomeCount)];
            r.ms = static_cast<long long>(random.bits()) - (random.pick(2) == 0 ? 0 : 1LL << 31);
            const std::vector<unsigned char> record = random.record();
            std::copy(record.begin(), record.end(), r.record.begin());
            r.request = random.text();
            r.why = random.text();
            const Stamp t{wall, std::chrono::steady_clock::now(),
                          random.pick(8) == 0 ? nullptr : &units[random.pick(units.size())]};
            sink.round(t, r);
            want.push_back(old_round_object(t, r, shown));
        }
        const std::vector<std::string> got = lines_of(w.text());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "round " << i;
    }
}

}  // namespace
}  // namespace tool
