// One record through every sink in process: each shows its readings by the
// same key, name and unit, with the same digits. analog_42[0] and [1] are
// scaled by 0.1 (3.0 is 0.3 and 23.5 is 2.35, not 0.30000000000000004 nor
// 2.4), analog_42[2] is named and not scaled.
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/history/listing.h"
#include "host/http/metrics.h"
#include "host/mqtt/messages.h"
#include "host/print/print.h"
#include "host/record/reader.h"
#if GLACIO_TEST_SNMP
#include "host/snmp/sink.h"
#include "host/snmp/tree.h"
#endif

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tool {
namespace {

// How one reading is shown: `text` as text and JSON show it, `shortest` as
// a writer of the shortest text does (/metrics; MQTT without a scale).
struct Row {
    std::size_t index;  // in Readings
    float sent;
    const char* key;
    const char* name;
    const char* unit;
    double scale;
    const char* text;
    const char* shortest;
    long long tenths, hundredths;  // SNMP's
};
const Row kRows[] = {
    {0, 3.0f, "analog_42[0]", "return air", "\u00b0C", 0.1, "0.3", "0.3", 3, 30},
    {1, 23.5f, "analog_42[1]", "supply pressure", "bar", 0.1, "2.35", "2.35", 24, 235},
    {2, 45.0f, "analog_42[2]", "humidity", "%", 1, "45.0", "45", 450, 4500},
};

class OneRecord : public ::testing::Test {
protected:
    OneRecord() {
        for (const Row& r : kRows) {
            fields[r.key] = {r.name, r.unit, r.scale};
            const ReadingPlace p = reading_place(r.index);
            glacio::store_float(record.data() + element_bytes(*p.field, p.index).begin, r.sent);
        }
        round.number = 7;
        round.outcome = RoundEvent::Published;
        round.record = record;
    }

    // The lines a sink of print/ wrote of the round.
    template <typename SinkType>
    std::string printed() {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        {
            LineOutput out(file.get(), "test output");
            SinkType sink(out, false, fields);
            sink.round(Stamp::now(&unit), round);
            sink.round_end();
        }
        std::rewind(file.get());
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) != 0;)
            s.append(buf, n);
        return s;
    }

    std::string listed(ListingForm form) const {
        HistoryRound r;
        r.id = 1;
        r.time = "2026-12-20T10:00:00.000+00:00";
        r.address = unit.address;
        r.round = 7;
        r.outcome = "published";
        r.published.assign(record.begin(), record.end());
        const RoundListing listing(form, fields);
        std::string out = listing.header() + "\n";
        listing.append(out, r);
        return out;
    }

    std::shared_ptr<const Snapshot> metrics() const {
        auto sink = std::make_shared<MetricsSink>(RunInfo("1", "/p", "", "", "", fields),
                                                  std::vector<WatchedUnit>{{&unit, 19200}});
        sink->round(Stamp::now(&unit), round);
        sink->round_end();
        return sink->snapshot();
    }

    static Json::Value parsed(const std::string& text) {
        Json::Value v;
        std::istringstream in(text);
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors))
            << errors << text;
        return v;
    }

    static std::string contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos ? "" : "no " + part + " in\n" + text;
    }

    UnitInfo unit{1, "", "/dev/ttyA"};
    FieldLabels fields;
    std::array<unsigned char, glacio::kRecordSize> record{};
    RoundEvent round;
};

// `{"name":...,"unit":...,"value":...}`: the readings member of a JSON line
// and of the history's JSON listing.
std::string json_member(const Row& r) {
    return std::string("\"") + r.key + "\":{\"name\":" + json_quote(r.name) +
           ",\"unit\":" + json_quote(r.unit) + ",\"value\":" + r.text + "}";
}

// "return air 0.3 °C": a text line's and the history's text listing.
std::string text_part(const Row& r) { return std::string(r.name) + " " + r.text + " " + r.unit; }

TEST_F(OneRecord, TextLine) {
    const std::string line = printed<TextSink>();
    for (const Row& r : kRows) EXPECT_EQ(contains(line, "  " + text_part(r) + "  "), "") << r.key;
}

TEST_F(OneRecord, JsonLine) {
    const std::string line = printed<JsonSink>();
    for (const Row& r : kRows) EXPECT_EQ(contains(line, json_member(r)), "") << r.key;
}

TEST_F(OneRecord, HistoryInEveryForm) {
    const std::string text = listed(ListingForm::Text);
    const std::string json = listed(ListingForm::Json);
    const std::string csv = listed(ListingForm::Csv);
    const Json::Value row = parsed(json.substr(1));
    for (const Row& r : kRows) {
        EXPECT_EQ(contains(text, "  " + text_part(r) + "  "), "") << r.key;
        EXPECT_EQ(contains(json, json_member(r)), "") << r.key;
        EXPECT_EQ(row["published"]["readings"][r.key]["name"].asString(), r.name);
        EXPECT_EQ(contains(csv, std::string(r.name) + " (" + r.unit + ")"), "") << r.key;
    }
    // The CSV row's analog_42 cells, after the round's own eleven.
    EXPECT_EQ(contains(csv, ",0.3,2.35,45.0,"), "");
}

TEST_F(OneRecord, MetricsText) {
    const std::string text = metrics_text(*metrics(), false);
    for (const Row& r : kRows) {
        const ReadingPlace p = reading_place(r.index);
        EXPECT_EQ(
            contains(text, "\nglacio_reading{unit=\"1\",field=\"" + std::string(p.field->name) +
                               "\",index=\"" + std::to_string(p.index) + "\",name=\"" + r.name +
                               "\",unit_of_measurement=\"" + r.unit + "\"} " + r.shortest + "\n"),
            "")
            << r.key;
    }
}

TEST_F(OneRecord, StatusAndHistoryOfTheStatusPage) {
    const std::shared_ptr<const Snapshot> s = metrics();
    const Json::Value status = status_json(*s);
    const Json::Value& values = status["units"][0]["readings"]["analog_42"];
    const Json::Value chart =
        parsed(history_text(*s, {{HistoryPoint{1, std::vector<float>(kReadingCount)}}}));
    for (const Row& r : kRows) {
        EXPECT_EQ(json_text(values[static_cast<int>(r.index)]), r.text) << r.key;
        for (const Json::Value* list : {&status["readings"], &chart["readings"]}) {
            const Json::Value& named = (*list)[static_cast<int>(r.index)];
            EXPECT_EQ(named["key"].asString(), r.key);
            EXPECT_EQ(named["name"].asString(), r.name);
            EXPECT_EQ(named["unit"].asString(), r.unit);
        }
    }
}

TEST_F(OneRecord, ChartHistoryPoints) {
    const std::shared_ptr<const Snapshot> s = metrics();
    HistoryPoint point{1, std::vector<float>(kReadingCount)};
    for (const Row& r : kRows) point.values[r.index] = r.sent;
    const std::string text = history_text(*s, {{point}});
    EXPECT_EQ(contains(text, "\"points\":[[1.0,0.3,2.35,45.0,"), "");
}

TEST_F(OneRecord, MqttStateAndDiscovery) {
    const std::string state =
        state_payload(unit, 7, std::chrono::system_clock::now(), record.data(), fields);
    const MqttTopics topics("glacio", "homeassistant");
    const std::vector<MqttMessage> configs = unit_discovery_messages(topics, unit, {fields});
    for (const Row& r : kRows) {
        EXPECT_EQ(contains(state, std::string("\"") + r.key +
                                      "\":" + (r.scale == 1 ? r.shortest : r.text)),
                  "")
            << r.key;
        const Json::Value config = parsed(configs.at(r.index).payload);
        EXPECT_EQ(config["name"].asString(), r.name);
        EXPECT_EQ(config["unit_of_measurement"].asString(), r.unit);
    }
}

#if GLACIO_TEST_SNMP
TEST_F(OneRecord, SnmpRow) {
    SnmpSink sink({&unit}, fields);
    sink.round(Stamp::now(&unit), round);
    sink.round_end();
    const Oid root = enterprise_root("32473");
    const SnmpTree t = build_tree(root, *sink.snapshot(), sink.fields());
    for (const Row& r : kRows) {
        const auto column = [&](std::uint32_t c) {
            Oid o = root;
            o.insert(o.end(), {snmp_arc::kObjects, snmp_arc::kReadingTable, 1, c, unit.address,
                               static_cast<std::uint32_t>(r.index + 1)});
            return t.at(o);
        };
        EXPECT_EQ(column(snmp_arc::kReadingText).text, r.text) << r.key;
        EXPECT_EQ(column(snmp_arc::kReadingValue).number, r.tenths) << r.key;
        EXPECT_EQ(column(snmp_arc::kReadingHundredths).number, r.hundredths) << r.key;
        EXPECT_EQ(column(snmp_arc::kReadingName).text, r.name) << r.key;
        EXPECT_EQ(column(snmp_arc::kReadingUnit).text, r.unit) << r.key;
    }
}
#endif

}  // namespace
}  // namespace tool
