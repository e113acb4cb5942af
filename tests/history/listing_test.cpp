// The listing of `glacio-host history` formats each round itself, straight
// from the bytes. Whatever it prints without the site's fields must be,
// byte for byte, what the listing printed when it built a JsonCpp value of
// every record (record_json()) and wrote it with json_text(): that way is
// kept here, as the reference, and both are run over many rounds of every
// kind (tests/record/random_records.h): readings of random bits, whole,
// tiny and huge, NaN and infinities, alarms, no record, texts with quotes,
// commas, control characters and bytes that are not UTF-8. The readings
// themselves are held to the old way in tests/record/json_text_test.cpp.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/events/events.h"
#include "host/history/listing.h"
#include "host/record/alarm_labels.h"
#include "host/record/json.h"
#include "tests/record/random_records.h"
#include "tests/support/sweep.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tool;

// ---- The listing as it was: a JsonCpp value per record. ----

std::string old_value_text(const Json::Value& v, const char* separator) {
    if (v.isArray()) {
        std::string out;
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            out += (i == 0 ? "" : separator) + old_value_text(v[i], separator);
        return out;
    }
    if (v.isObject()) return v["text"].asString();
    if (v.isString()) return v.asString();
    if (v.isNull()) return "nan";
    return json_text(v);
}

std::string old_csv_cell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

Json::Value old_decoded_or_null(const std::vector<unsigned char>& bytes) {
    return bytes.size() == glacio::kRecordSize ? record_json(bytes.data()) : Json::Value();
}

std::string old_json(const HistoryRound& r) {
    Json::Value o(Json::objectValue);
    o["id"] = Json::Int64(r.id);
    o["run"] = Json::Int64(r.run);
    o["time"] = r.time;
    o["address"] = r.address;
    o["name"] = r.name;
    o["port"] = r.port;
    o["round"] = Json::Int64(r.round);
    o["outcome"] = r.outcome;
    o["ms"] = Json::Int64(r.ms);
    if (r.outcome != "published") {
        o["request"] = r.request;
        o["why"] = r.why;
    }
    o["published"] = old_decoded_or_null(r.published);
    o["stored"] = old_decoded_or_null(r.stored);
    return json_text(o);
}

std::string old_csv_header() {
    std::string out = "id,run,time,address,name,port,round,outcome,ms,request,why";
    for (const glacio::RecordField& f : glacio::kRecordLayout)
        for (std::size_t i = 0; i < f.count; ++i)
            out += "," + std::string(f.name) + (f.count > 1 ? "[" + std::to_string(i) + "]" : "");
    return out + ",alarms";
}

std::string old_csv(const HistoryRound& r) {
    std::string out = std::to_string(r.id) + "," + std::to_string(r.run) + "," + r.time + "," +
                      std::to_string(r.address) + "," + old_csv_cell(r.name) + "," +
                      old_csv_cell(r.port) + "," + std::to_string(r.round) + "," + r.outcome +
                      "," + std::to_string(r.ms) + "," + old_csv_cell(r.request) + "," +
                      old_csv_cell(r.why);
    if (r.published.size() != glacio::kRecordSize) {
        for (const glacio::RecordField& f : glacio::kRecordLayout) out += std::string(f.count, ',');
        return out + ",";
    }
    const Json::Value record = record_json(r.published.data());
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        const Json::Value& v = record[f.name];
        if (f.count == 1)
            out += "," + old_csv_cell(old_value_text(v, " "));
        else
            for (Json::ArrayIndex i = 0; i < v.size(); ++i)
                out += "," + old_csv_cell(old_value_text(v[i], " "));
    }
    std::string keys;
    for (const Json::Value& a : record["alarms"])
        keys += (keys.empty() ? "" : " ") + a["key"].asString();
    return out + "," + keys;
}

std::string old_text(const HistoryRound& r) {
    UnitInfo unit;
    unit.address = static_cast<std::uint8_t>(r.address);
    unit.name = r.name;
    std::string line = std::to_string(r.id) + "  " + r.time + "  unit " + unit.label() +
                       "  round " + std::to_string(r.round) + "  " + r.outcome;
    if (r.published.size() == glacio::kRecordSize) {
        const Json::Value record = record_json(r.published.data());
        for (const glacio::RecordField& f : glacio::kRecordLayout)
            line += "  " + std::string(f.name) + " " + old_value_text(record[f.name], " ");
        std::string titles;
        for (const Json::Value& a : record["alarms"])
            titles += (titles.empty() ? "" : ", ") + alarm_title(a["key"].asString());
        line += "  alarms " + (titles.empty() ? std::string("none") : titles);
    } else if (r.outcome != "published") {
        line += " at request " + r.request + ": " + one_line(r.why);
    }
    return line;
}

// ---- Rounds of every kind. ----

class Rounds : public test_data::RandomRecords {
public:
    using RandomRecords::RandomRecords;

    HistoryRound round(std::int64_t id) {
        HistoryRound r;
        r.id = id;
        r.run = static_cast<std::int64_t>(pick(5));
        r.time = pick(8) == 0 ? text() : "2026-12-18T17:50:47.307+01:00";
        r.address = static_cast<int>(pick(300));
        r.name = pick(2) == 0 ? std::string() : text();
        r.port = text();
        r.round = static_cast<std::int64_t>(bits()) - (1LL << 31);
        const char* const outcomes[] = {"published", "abandoned", "interrupted"};
        r.outcome = outcomes[pick(3)];
        r.ms = static_cast<std::int64_t>(pick(100000));
        r.request = text();
        r.why = text();
        if (pick(4) != 0) r.published = record();
        if (pick(3) != 0) r.stored = pick(2) == 0 && !r.published.empty() ? r.published : record();
        return r;
    }
};

std::string listed(const RoundListing& listing, const HistoryRound& r) {
    std::string out = "before|";
    listing.append(out, r);
    return out.substr(7);
}

TEST(HistoryListing, EveryFormAsTheJsonValueMadeIt) {
    const RoundListing text(ListingForm::Text, {});
    const RoundListing json(ListingForm::Json, {});
    const RoundListing csv(ListingForm::Csv, {});
    EXPECT_EQ(text.header(), "");
    EXPECT_EQ(csv.header(), old_csv_header());
    Rounds rounds(20261218);
    for (std::int64_t id = 1; id <= static_cast<std::int64_t>(test_support::swept(4000)); ++id) {
        const HistoryRound r = rounds.round(id);
        ASSERT_EQ(listed(json, r), old_json(r)) << "round " << id;
        ASSERT_EQ(listed(csv, r), old_csv(r)) << "round " << id;
        ASSERT_EQ(listed(text, r), old_text(r)) << "round " << id;
    }
}

// CSV cells, quoted ones taken whole.
std::vector<std::string> csv_cells(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// The site's fields: in text each reading on its own by its name or key,
// scaled, with its unit; in JSON the record's `readings`; in CSV the header
// cell and the scaled value. Without any, every form is as without fields.
TEST(HistoryListing, ReadingsByTheSitesFields) {
    HistoryRound r;
    r.id = 4;
    r.time = "2026-12-18T17:50:47.307+01:00";
    r.address = 1;
    r.outcome = "published";
    r.published.assign(glacio::kRecordSize, 0);
    const float a42[] = {23.5f, NAN, 45.0f};
    for (std::size_t i = 0; i < 3; ++i) glacio::store_float(r.published.data() + 4 + 4 * i, a42[i]);
    for (std::size_t i = 0; i < 6; ++i)
        glacio::store_float(r.published.data() + 17 + 4 * i, static_cast<float>(i + 1));
    r.stored = r.published;
    // The column of a reading: the round's eleven, data_id, then the readings
    // with byte_43 between analog_42 and analog_47.
    const auto column = [](std::size_t reading) { return 12 + reading + (reading >= 3 ? 1 : 0); };
    struct Case {
        FieldLabels fields;
        std::string text;  // the readings part of the line
        std::string json;  // the record's readings member
        std::size_t reading;
        std::string header, value;  // its CSV cells
    };
    const std::string plain = "  analog_42 23.5 nan 45.0  byte_43 0x00  analog_47 1.0 2.0 3.0 4.0 5.0 6.0";
    const Case cases[] = {
        {{}, plain, "", 0, "analog_42[0]", "23.5"},
        {{{"analog_42[0]", {"return air", "°C", 1}}},
         "  return air 23.5 °C  analog_42[1] nan  analog_42[2] 45.0  byte_43 0x00  analog_47[0] "
         "1.0  analog_47[1] 2.0  analog_47[2] 3.0  analog_47[3] 4.0  analog_47[4] 5.0  analog_47[5] 6.0",
         R"({"analog_42[0]":{"name":"return air","unit":"°C","value":23.5}})", 0,
         "return air (°C)", "23.5"},
        {{{"analog_42[2]", {"", "%", 0.5}}}, "  analog_42[2] 22.5 %  byte_43",
         R"({"analog_42[2]":{"unit":"%","value":22.5}})", 2, "analog_42[2] (%)", "22.5"},
        {{{"analog_42[1]", {"a, \"b\"", "", 2}}}, "  analog_42[0] 23.5  a, \"b\" nan  analog_42[2]",
         R"({"analog_42[1]":{"name":"a, \"b\"","value":null}})", 1, "a, \"b\"", "nan"},
        {{{"analog_47[5]", {"fan", "", -0.1}}, {"analog_47[0]", {"supply", "bar", 1}}},
         "  supply 1.0 bar  analog_47[1] 2.0  analog_47[2] 3.0  analog_47[3] 4.0  analog_47[4] 5.0  fan -0.6  bits_82_1",
         R"({"analog_47[0]":{"name":"supply","unit":"bar","value":1.0},"analog_47[5]":{"name":"fan","value":-0.6}})",
         8, "fan", "-0.6"},
    };
    for (const Case& c : cases) {
        const std::string text = listed(RoundListing(ListingForm::Text, c.fields), r);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        const std::string json = listed(RoundListing(ListingForm::Json, c.fields), r);
        if (c.fields.empty()) {
            EXPECT_EQ(text, old_text(r));
            EXPECT_EQ(json, old_json(r));
        }
        if (c.json.empty()) {
            EXPECT_EQ(json.find("\"readings\""), std::string::npos) << json;
        } else {
            // In each record, published and stored, where the writer sorts it.
            const std::string member =
                "\"lock_state\":\"0x00\",\"readings\":" + c.json + ",\"record\":";
            const std::size_t first = json.find(member);
            EXPECT_NE(first, std::string::npos) << json;
            EXPECT_NE(json.find(member, first + 1), std::string::npos) << json;
        }
        const RoundListing csv(ListingForm::Csv, c.fields);
        const std::vector<std::string> header = csv_cells(csv.header());
        const std::vector<std::string> row = csv_cells(listed(csv, r));
        ASSERT_EQ(header.size(), row.size());
        EXPECT_EQ(header[column(c.reading)], c.header);
        EXPECT_EQ(row[column(c.reading)], c.value);
    }
}

}  // namespace
