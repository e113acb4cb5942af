// Every output names a line event, a unit event, a round's outcome, a
// record call and a control result by the word of its row in the one table
// for it: the real sinks are handed each value in process, and what they
// wrote is read back and held against the row.
#include "host/capture/reader.h"
#include "host/capture/writer.h"
#include "host/events/events.h"
#include "host/history/db.h"
#include "host/history/sink.h"
#include "host/http/metrics.h"
#include "host/input/json_input.h"
#include "host/mqtt/messages.h"
#include "host/print/print.h"
#include "tests/support/temp_db.h"
#include "tests/support/written.h"
#if GLACIO_SNMP
#include "host/snmp/sink.h"
#endif

#include <gtest/gtest.h>
#include <json/value.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace tool {
namespace {

const UnitInfo kUnit{1, "", "/dev/ttyS9"};
const ControlRequest kRequest{100, 0, "100"};

using test_support::Written;

LineEvent line_event(LineEvent::Kind k, const std::string& port = kUnit.port) {
    return {k, port, k == LineEvent::Lost ? "Input/output error" : "", 1};
}
UnitEvent unit_event(UnitEvent::Kind k) { return {k, kUnit.address, 3}; }
RoundEvent round_event(RoundEvent::Outcome o) {
    RoundEvent e;
    e.number = 1;
    e.outcome = o;
    e.request = "43";
    e.why = "timeout";
    return e;
}

// A command that ends in `r`.
ControlEvent control_event(ControlResult r) {
    ControlEvent e;
    e.request = &kRequest;
    const ControlResultRow& row = control_result_row(r);
    if (r == ControlResult::RefusedByDevice) {
        e.refused_by_device = true;
    } else if (r != ControlResult::NoStatus) {
        e.sent = e.answered = e.have_status = true;
        e.status = r == ControlResult::UnknownStatus ? 7 : row.status;
    }
    return e;
}

// "" for a word a row does not have.
std::string word(const char* w) { return w != nullptr ? w : ""; }

// Every word of a column, the rows without one left out, each once: a
// reader of the output finds the value by it.
template <typename Row, std::size_t N>
void expect_distinct(const Row (&rows)[N], const char* Row::*column, const char* what) {
    std::set<std::string> seen;
    for (const Row& row : rows) {
        if (row.*column == nullptr) continue;
        EXPECT_STRNE(row.*column, "") << what;
        EXPECT_TRUE(seen.insert(row.*column).second) << what << ": " << row.*column;
    }
    EXPECT_FALSE(seen.empty()) << what;
}

TEST(Vocabulary, EveryColumnNamesEachValueByAWordOfItsOwn) {
    for (auto c : {&RoundOutcomeRow::capture, &RoundOutcomeRow::json, &RoundOutcomeRow::history,
                   &RoundOutcomeRow::text, &RoundOutcomeRow::metrics, &RoundOutcomeRow::summary})
        expect_distinct(kRoundOutcomeRows, c, "round outcomes");
    for (auto c :
         {&LineEventRow::capture, &LineEventRow::json, &LineEventRow::history, &LineEventRow::text,
          &LineEventRow::text_remote, &LineEventRow::snmp_key, &LineEventRow::snmp_label})
        expect_distinct(kLineEvents, c, "line events");
    for (auto c : {&UnitEventRow::capture, &UnitEventRow::json, &UnitEventRow::history,
                   &UnitEventRow::text, &UnitEventRow::snmp_key, &UnitEventRow::snmp_label})
        expect_distinct(kUnitEvents, c, "unit events");
    for (auto c : {&RecordCallRow::host_call, &RecordCallRow::history})
        expect_distinct(kRecordCalls, c, "record calls");
    for (auto c : {&ControlResultRow::text, &ControlResultRow::json, &ControlResultRow::history,
                   &ControlResultRow::http, &ControlResultRow::mqtt})
        expect_distinct(kControlResults, c, "control results");
    // The history's unit_events.kind holds both kinds of event.
    for (const UnitEventRow& u : kUnitEvents)
        for (const LineEventRow& l : kLineEvents) EXPECT_NE(word(u.history), word(l.history));
    std::set<std::string> members;
    for (const SummaryMemberRow& m : kSummaryMembers)
        EXPECT_TRUE(members.insert(word(m.name)).second) << word(m.name);
    // A status read back is found by its number, any other number is unknown.
    for (const ControlResultRow& r : kControlResults) {
        if (static_cast<std::size_t>(r.result) < kControlStatusCount) {
            EXPECT_EQ(control_status_result(r.status), r.result) << word(r.history);
        }
        EXPECT_EQ(control_result(control_event(r.result)), r.result) << word(r.history);
    }
    EXPECT_EQ(control_status_result(0), ControlResult::UnknownStatus);
}

TEST(Vocabulary, TheCaptureWriterWritesTheCaptureColumn) {
    const test_support::TempDb file("vocabulary.capture");
    {
        CaptureHeader header;
        header.units.push_back(CaptureUnit{});
        CaptureSink sink(file.path(), header);
        const Stamp t = Stamp::now(&kUnit);
        for (const LineEventRow& r : kLineEvents) sink.line(Stamp::now(), line_event(r.kind));
        for (const UnitEventRow& r : kUnitEvents) sink.unit(t, unit_event(r.kind));
        for (const RoundOutcomeRow& r : kRoundOutcomeRows) sink.round(t, round_event(r.outcome));
        Summary s;
        s.rounds = 7;
        s.published = 5;
        s.abandoned = 2;
        sink.summary(Stamp::now(), s);
    }
    CaptureReader reader(file.path());
    std::vector<std::string> results, end;
    CaptureEntry e;
    while (reader.next(e)) {
        if (e.kind != CaptureEntry::End) {
            results.push_back(e.result);
            continue;
        }
        for (const std::string& m : e.json.getMemberNames())
            if (m != "event" && m != "time" && m != "us") end.push_back(m);
    }
    std::vector<std::string> expected;
    for (const LineEventRow& r : kLineEvents) expected.push_back(word(r.capture));
    for (const UnitEventRow& r : kUnitEvents) expected.push_back(word(r.capture));
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) expected.push_back(word(r.capture));
    EXPECT_EQ(results, expected);
    std::set<std::string> wanted;
    for (const SummaryMemberRow& m : kSummaryMembers)
        if (m.in_capture) wanted.insert(m.name);
    EXPECT_EQ(std::set<std::string>(end.begin(), end.end()), wanted);
}

TEST(Vocabulary, JsonLinesWriteTheJsonColumn) {
    Written w;
    {
        JsonSink sink(w.out(), false);
        const Stamp t = Stamp::now(&kUnit);
        for (const LineEventRow& r : kLineEvents) sink.line(Stamp::now(), line_event(r.kind));
        for (const UnitEventRow& r : kUnitEvents) sink.unit(t, unit_event(r.kind));
        for (const RoundOutcomeRow& r : kRoundOutcomeRows) sink.round(t, round_event(r.outcome));
        for (const ControlResultRow& r : kControlResults) sink.control(t, control_event(r.result));
    }
    std::vector<std::string> got, expected;
    for (const std::string& line : w.lines()) {
        const Json::Value v = input::parse_json(line);
        const std::string status = "status_text " + v.get("status_text", "").asString();
        got.push_back(v.isMember("event")     ? v["event"].asString()
                      : v.isMember("outcome") ? v["outcome"].asString()
                                              : status);
    }
    for (const LineEventRow& r : kLineEvents)
        if (r.json != nullptr) expected.push_back(r.json);
    for (const UnitEventRow& r : kUnitEvents) expected.push_back(word(r.json));
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) expected.push_back(word(r.json));
    for (const ControlResultRow& r : kControlResults)
        expected.push_back("status_text " + word(r.json));
    EXPECT_EQ(got, expected);
}

TEST(Vocabulary, TextLinesWriteTheTextColumn) {
    Written w;
    {
        TextSink sink(w.out(), false);
        const Stamp t = Stamp::now(&kUnit);
        for (const LineEventRow& r : kLineEvents) {
            sink.line(Stamp::now(), line_event(r.kind));
            sink.line(Stamp::now(), line_event(r.kind, "rfc2217://box:4001"));
        }
        for (const UnitEventRow& r : kUnitEvents) sink.unit(t, unit_event(r.kind));
        for (const RoundOutcomeRow& r : kRoundOutcomeRows) sink.round(t, round_event(r.outcome));
        for (const ControlResultRow& r : kControlResults) sink.control(t, control_event(r.result));
    }
    const std::vector<std::string> lines = w.lines();
    std::vector<std::string> pieces;
    for (const LineEventRow& r : kLineEvents) {
        if (r.text == nullptr) continue;
        pieces.push_back("line " + kUnit.port + " " + r.text);
        pieces.push_back("line rfc2217://box:4001 " + word(r.text_remote));
    }
    for (const UnitEventRow& r : kUnitEvents)
        pieces.push_back("unit 1  " + word(r.text) +
                         (r.kind == UnitEvent::Stale ? ": " : " after "));
    for (const RoundOutcomeRow& r : kRoundOutcomeRows)
        pieces.push_back("round 1  " + word(r.text) + "  ");
    for (const ControlResultRow& r : kControlResults) {
        if (r.result == ControlResult::RefusedByDevice)
            pieces.push_back("control 100  " + word(r.text) + " (");
        else if (r.result == ControlResult::NoStatus)
            pieces.push_back("control 100  not sent  0 ms");
        else
            pieces.push_back(" " + word(r.text) + "  0 ms");
    }
    ASSERT_EQ(lines.size(), pieces.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(pieces[i]), std::string::npos)
            << lines[i] << "\nwithout: " << pieces[i];
}

// Every row of a query's first column, as text.
std::vector<std::string> column(const std::string& path, const char* query) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryStatement s = db.prepare(query);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

TEST(Vocabulary, HistoryRowsHoldTheHistoryColumn) {
    const test_support::TempDb db("vocabulary.db");
    {
        HistorySink sink(db.path(), "t", "p");
        const Stamp t = Stamp::now(&kUnit);
        for (const LineEventRow& r : kLineEvents) sink.line(Stamp::now(), line_event(r.kind));
        for (const UnitEventRow& r : kUnitEvents) sink.unit(t, unit_event(r.kind));
        // Two records of each call: the first of each is an earlier record of its own.
        const std::array<unsigned char, glacio::kRecordSize> bytes{};
        for (const RecordCallRow& r : kRecordCalls)
            for (int i = 0; i < 2; ++i) sink.record(t, {r.call, bytes.data(), bytes.size()});
        for (const RoundOutcomeRow& r : kRoundOutcomeRows) sink.round(t, round_event(r.outcome));
        for (const ControlResultRow& r : kControlResults) sink.control(t, control_event(r.result));
    }
    std::vector<std::string> kinds, outcomes, calls, results;
    for (const LineEventRow& r : kLineEvents)
        if (r.history != nullptr) kinds.push_back(r.history);
    for (const UnitEventRow& r : kUnitEvents) kinds.push_back(word(r.history));
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) outcomes.push_back(word(r.history));
    for (const RecordCallRow& r : kRecordCalls) calls.push_back(word(r.history));
    for (const ControlResultRow& r : kControlResults) results.push_back(word(r.history));
    EXPECT_EQ(column(db.path(), "SELECT kind FROM unit_events ORDER BY id"), kinds);
    EXPECT_EQ(column(db.path(), "SELECT outcome FROM rounds ORDER BY id"), outcomes);
    EXPECT_EQ(column(db.path(), "SELECT call FROM earlier_records ORDER BY seq"), calls);
    EXPECT_EQ(column(db.path(), "SELECT result FROM controls ORDER BY id"), results);
}

TEST(Vocabulary, MetricsAndTheStatusJsonWriteTheirColumns) {
    MetricsSink sink({"1", "/p", ""}, {{&kUnit, 19200}});
    const Stamp t = Stamp::now(&kUnit);
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) sink.round(t, round_event(r.outcome));
    sink.round_end();
    const std::string text = metrics_text(*sink.snapshot(), false);
    const Json::Value status = status_json(*sink.snapshot());
    for (const RoundOutcomeRow& r : kRoundOutcomeRows) {
        const std::string sample =
            "glacio_rounds_total{unit=\"1\",outcome=\"" + word(r.metrics) + "\"} 1";
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
        EXPECT_EQ(status["units"][0]["rounds"][r.metrics].asUInt64(), 1u) << r.metrics;
    }
    EXPECT_EQ(status["units"][0]["rounds"].size(), kRoundOutcomeCount);
    for (const ControlResultRow& r : kControlResults) {
        sink.control(t, control_event(r.result));
        sink.round_end();
        const Json::Value last = status_json(*sink.snapshot())["units"][0]["last_control"];
        EXPECT_EQ(last.get("status_text", "").asString(), word(r.http)) << word(r.history);
    }
}

TEST(Vocabulary, MqttControlOutcomesWriteTheMqttColumn) {
    for (const ControlResultRow& r : kControlResults) {
        const ControlEvent e = control_event(r.result);
        const Json::Value v = input::parse_json(control_outcome(kRequest, e));
        EXPECT_EQ(v.get("status_text", "").asString(), word(r.mqtt)) << word(r.history);
        EXPECT_EQ(v["carried_out"].asBool(), r.result == ControlResult::Ok) << word(r.history);
    }
}

#if GLACIO_SNMP
TEST(Vocabulary, SnmpNotificationsCarryTheSnmpColumns) {
    SnmpSink sink({&kUnit});
    std::vector<std::string> got, expected;
    const auto take = [&] {
        for (const SnmpNotification& n : sink.take_notifications())
            got.push_back(n.key + " / " + n.label);
    };
    for (const LineEvent::Kind k : {LineEvent::Lost, LineEvent::Reopened}) {
        const LineEventRow& r = line_event_row(k);
        sink.line(Stamp::now(), line_event(r.kind));
        take();
        expected.push_back(word(r.snmp_key) + " / " + word(r.snmp_label));
    }
    for (const UnitEventRow& r : kUnitEvents) {
        sink.unit(Stamp::now(&kUnit), unit_event(r.kind));
        take();
        expected.push_back(word(r.snmp_key) + " / " + word(r.snmp_label));
    }
    EXPECT_EQ(got, expected);
}
#endif

TEST(Vocabulary, TheJsonSummaryWritesTheTablesMembersInItsOrder) {
    for (const bool total : {true, false}) {
        Written w;
        {
            JsonSink sink(w.out(), false);
            sink.summary(total ? Stamp::now() : Stamp::now(&kUnit), Summary{});
        }
        const std::vector<std::string> lines = w.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The members in the order written, read off the text: the JSON
        // reader sorts them.
        const Json::Value v = input::parse_json(lines[0])["summary"];
        std::vector<std::string> names, expected;
        std::size_t at = 0;
        const std::string& line = lines[0];
        for (; (at = line.find("\":", at)) != std::string::npos; ++at) {
            const std::size_t open = line.rfind('"', at - 1);
            const std::string name = line.substr(open + 1, at - open - 1);
            if (v.isMember(name) && name != "time" && name != "unit") names.push_back(name);
        }
        for (const SummaryMemberRow& m : kSummaryMembers)
            if (total || !m.total_only) expected.push_back(m.name);
        EXPECT_EQ(names, expected);
        for (const RefusedReasonRow& r : kRefusedReasons)
            EXPECT_TRUE(v["refused_frames"].isMember(r.name)) << r.name;
    }
}

}  // namespace
}  // namespace tool
