// glacio-host run --history as a user runs it: a run killed with SIGKILL
// leaves a sound file that holds every round it reported, a second run
// appends, two runs on one file at once are both kept, and the readers
// (history, decode --round, plot) take the file back.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/history/db.h"
#include "host/history/sink.h"
#include "tests/support/programs.h"
#include "tests/support/temp_db.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;

using test_support::TempDb;

// The rounds a run reported published in the complete lines of its JSON output.
std::set<unsigned> reported_published(const std::string& out) {
    std::vector<std::string> lines = lines_of(out);
    if (!out.empty() && out.back() != '\n') lines.pop_back();  // cut short by the kill
    std::set<unsigned> rounds;
    for (const std::string& line : lines) {
        const Json::Value v = parse(line);
        if (v.isMember("round") && v["outcome"].asString() == "published")
            rounds.insert(v["round"].asUInt());
    }
    return rounds;
}

// Round number to outcome, of one run in the file.
std::map<unsigned, std::string> kept(const std::string& path, std::int64_t run) {
    tool::HistoryDb db(path, tool::HistoryDb::Read);
    tool::HistoryStatement s = db.prepare("SELECT round, outcome FROM rounds WHERE run = ?");
    s.bind(1, run);
    std::map<unsigned, std::string> rounds;
    while (s.step()) rounds[static_cast<unsigned>(s.integer(0))] = s.text(1);
    return rounds;
}

std::string integrity(const std::string& path) {
    tool::HistoryDb db(path, tool::HistoryDb::Read);
    tool::HistoryStatement s = db.prepare("PRAGMA integrity_check");
    return s.step() ? s.text(0) : "no answer";
}

void expect_all_kept(const std::set<unsigned>& reported, const std::map<unsigned, std::string>& in_file) {
    for (unsigned r : reported) {
        const auto it = in_file.find(r);
        ASSERT_NE(it, in_file.end()) << "round " << r << " was reported published but is not in the file";
        EXPECT_EQ(it->second, "published") << "round " << r;
    }
}

bool holds(const std::map<unsigned, std::string>& in_file, const std::set<unsigned>& reported) {
    for (unsigned r : reported) {
        const auto it = in_file.find(r);
        if (it == in_file.end() || it->second != "published") return false;
    }
    return true;
}

// The tests start their simulators themselves: under a user-mode emulator
// glacio-host could not start one.
std::vector<std::string> run_into(const PtySim& sim, const std::string& db,
                                  std::vector<std::string> extra) {
    std::vector<std::string> args = host_with(
        {"run", "--json", "--interval", "20", "--port", sim.slave_path(), "--history", db});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(RunHistory, AKilledRunKeepsEveryRoundItReportedAndTheNextAppends) {
    const TempDb db("killed.db");
    const PtySim sim("");
    {
        Background run(run_into(sim, db.path(), {"--rounds", "0"}));
        ASSERT_TRUE(run.wait_for_output("\"round\":6,", 15000)) << run.err();
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(5000), 128 + SIGKILL);
        const std::set<unsigned> reported = reported_published(run.out());
        ASSERT_GE(reported.size(), 5u);
        EXPECT_EQ(integrity(db.path()), "ok");
        expect_all_kept(reported, kept(db.path(), 1));
    }
    const std::size_t first = kept(db.path(), 1).size();

    // A unit of its own: the first one may still be answering the request
    // the killed run left.
    const PtySim next_sim("");
    const Output second = run_program(run_into(next_sim, db.path(), {"--rounds", "3"}));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(integrity(db.path()), "ok");
    EXPECT_EQ(kept(db.path(), 1).size(), first);
    expect_all_kept(reported_published(second.out), kept(db.path(), 2));
    EXPECT_EQ(kept(db.path(), 2).size(), 3u);

    // The readers: one JSON object per round kept, a record by its number.
    const Output listed = run_program(host_with({"history", db.path(), "--json"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), first + 3);
    const Json::Value last = parse(lines.back());
    EXPECT_EQ(last["run"].asInt(), 2);
    EXPECT_EQ(last["round"].asInt(), 3);
    EXPECT_DOUBLE_EQ(last["published"]["analog_42"][0].asDouble(), 23.5);
    const Output decoded = run_program(
        host_with({"decode", db.path(), "--round", last["id"].asString(), "--json"}));
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(parse(decoded.out)["record"], last["published"]["record"]);
}

// A run that retains a second keeps only its last rounds; pruning by hand
// empties the file and leaves it sound. The readers and pruning themselves
// are tested in tests/history (HistoryPrune).
TEST(RunHistory, RetainKeepsRecentRoundsAndPruneBeforeEmpties) {
    const TempDb db("retain.db");
    const PtySim sim("");
    const Output run = run_program(
        host_with({"run", "--quiet", "--interval", "100", "--rounds", "25", "--port",
                   sim.slave_path(), "--history", db.path(), "--history-retain", "1s"}));
    ASSERT_EQ(run.status, 0) << run.err;
    {
        tool::HistoryDb read(db.path(), tool::HistoryDb::Read);
        tool::HistoryStatement s =
            read.prepare("SELECT count(*), min(round), max(time_ms) - min(time_ms) FROM rounds");
        ASSERT_TRUE(s.step());
        EXPECT_GT(s.integer(0), 0);
        EXPECT_GT(s.integer(1), 1);
        // A second kept, and at most a second more between two looks.
        EXPECT_LE(s.integer(2), 2000 + 500);
    }
    EXPECT_EQ(integrity(db.path()), "ok");

    const Output recent = run_program(host_with({"history", db.path(), "--since", "-1h"}));
    EXPECT_FALSE(lines_of(recent.out).empty()) << recent.err;
    EXPECT_FALSE(fs::exists(db.path() + "-wal"));

    const Output bad = run_program(host_with({"history", db.path(), "--prune-before", "-2x"}));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
    EXPECT_NE(bad.err.find("--prune-before: \"-2x\""), std::string::npos) << bad.err;

    const Output pruned =
        run_program(host_with({"history", db.path(), "--prune-before", "2037-12-31"}));
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_NE(pruned.out.find(" rounds, "), std::string::npos) << pruned.out;
    EXPECT_EQ(integrity(db.path()), "ok");
    const Output listed = run_program(host_with({"history", db.path(), "--json"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
}

TEST(RunHistory, TwoRunsOnOneFileAtOnceAreBothKept) {
    const TempDb db("two.db");
    const PtySim sim_one(""), sim_two("");
    Background one(run_into(sim_one, db.path(), {"--rounds", "0"}));
    Background two(run_into(sim_two, db.path(), {"--rounds", "0"}));
    ASSERT_TRUE(one.wait_for_output("\"round\":5,", 60000)) << one.err();
    ASSERT_TRUE(two.wait_for_output("\"round\":5,", 60000)) << two.err();
    one.signal(SIGTERM);
    two.signal(SIGTERM);
    EXPECT_EQ(one.wait(5000), 0) << one.err();
    EXPECT_EQ(two.wait(5000), 0) << two.err();
    EXPECT_EQ(integrity(db.path()), "ok");
    // Which run got which number is the order they opened the file in; each
    // run's rounds are all there under one of them.
    const std::map<unsigned, std::string> run1 = kept(db.path(), 1), run2 = kept(db.path(), 2);
    const std::set<unsigned> a = reported_published(one.out()), b = reported_published(two.out());
    ASSERT_FALSE(run1.empty());
    ASSERT_FALSE(run2.empty());
    EXPECT_TRUE((holds(run1, a) && holds(run2, b)) || (holds(run2, a) && holds(run1, b)));
}

TEST(RunHistory, ReadersRefuseWithOneLineNamingWhatWasWrong) {
    const TempDb db("readers.db");
    const TempFile text("not_a_db.txt", "round 1 published\n");
    const PtySim sim("");
    ASSERT_EQ(run_program(run_into(sim, db.path(), {"--rounds", "1"})).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {host_with({"history", db.path() + ".missing"}), db.path() + ".missing: cannot open"},
        {host_with({"history", text.path()}), text.path() + ": cannot read: file is not a database"},
        {host_with({"history", db.path(), "--since", "18.12.2026"}), "--since: \"18.12.2026\" is not an ISO 8601 time"},
        {host_with({"history", db.path(), "--json", "--csv"}), "excludes"},
        {host_with({"history", db.path(), "--unit", "0A"}),
         db.path() + ": no unit \"0A\" in the file (its units: 1)"},
        {host_with({"history", db.path(), "--csv", "--unit", "01"}), "no unit \"01\""},
        {host_with({"history", db.path(), "--alarms", "--unit", "hall"}), "no unit \"hall\""},
        {host_with({"history", db.path(), "--fields", text.path()}), text.path() + ": "},
        {host_with({"history", db.path(), "--config", db.path() + ".missing"}),
         db.path() + ".missing: cannot open"},
        {host_with({"decode", db.path(), "--round", "2"}), db.path() + ": no round 2 (rounds 1 to 1)"},
        {host_with({"decode", db.path()}), db.path() + " is a history database: name a round with --round N"},
        {host_with({"run", "--rounds", "1", "--history", text.path()}), text.path() + ": cannot read: file is not a database"},
    };
    for (const Case& c : cases) {
        const Output o = run_program(c.args);
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
}

}  // namespace

namespace {

std::size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The marks of a plot: points of each reading, abandoned rounds, whether
// the alarm has a band.
struct Marks {
    std::vector<std::size_t> points;  // per reading
    std::size_t abandoned = 0;
    bool alarm = false;
};

Marks marks_of(const std::string& path) {
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
    const std::string text = read_file(path);
    Marks m;
    const std::string open = "<g class=\"series\" data-reading=\"";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::string body = text.substr(at, text.find("</g>", at) - at);
        std::size_t points = occurrences(body, "<circle");
        for (std::size_t p = body.find("points=\""); p != std::string::npos; p = body.find("points=\"", p + 1))
            points += occurrences(body.substr(p, body.find('"', p + 8) - p), ",");
        m.points.push_back(points);
    }
    m.abandoned = occurrences(text, "class=\"abandoned\"");
    m.alarm = text.find("data-key=\"VQZ_Glacio8000_2\"") != std::string::npos;
    return m;
}

// A run with abandoned rounds and an alarm: its alarm change and its CSV,
// and its plots from its history and from its capture: files xmllint reads, each reading a point per published
// round, each abandoned round marked, the alarm's band there.
TEST(RunHistory, PlotOfARunFromItsHistoryAndItsCapture) {
    const TempDb db("plot.db");
    const TempFile capture("plot_capture.jsonl", "");
    const TempFile scenario("plot_scenario.json",
                            R"({"alarms": ["VQZ_Glacio8000_2"], "faults": {"drop": {"every": 9}}})");
    const PtySim sim(scenario.path());
    const Output run = run_program(
        host_with({"run", "--rounds", "8", "--interval", "0", "--timeout", "100", "--port",
                   sim.slave_path(), "--history", db.path(), "--capture", capture.path()}));
    ASSERT_NE(run.status, 2) << run.err;
    std::size_t published = 0, abandoned = 0;
    for (const auto& [round, outcome] : kept(db.path(), 1))
        (outcome == "published" ? published : abandoned) += 1;
    ASSERT_GT(abandoned, 0u);
    ASSERT_GT(published, 0u);
    // The alarm was active from the first record on: one change.
    const Output alarms = run_program(host_with({"history", db.path(), "--alarms", "--json"}));
    EXPECT_EQ(alarms.status, 0) << alarms.err;
    const std::vector<std::string> changes = lines_of(alarms.out);
    ASSERT_EQ(changes.size(), 1u) << alarms.out;
    EXPECT_EQ(parse(changes[0])["key"].asString(), "VQZ_Glacio8000_2");
    EXPECT_EQ(parse(changes[0])["change"].asString(), "active");

    // CSV: a header and a row per round, every row as wide as the header
    // (an abandoned round's record cells left empty).
    const Output csv = run_program(host_with({"history", db.path(), "--csv"}));
    EXPECT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> rows = lines_of(csv.out);
    ASSERT_EQ(rows.size(), published + abandoned + 1);
    const auto cells = [](const std::string& row) { return std::count(row.begin(), row.end(), ',') + 1; };
    EXPECT_EQ(rows[0].rfind("id,run,time,address,name,port,round,outcome,ms,request,why,data_id,analog_42[0],", 0), 0u);
    for (const std::string& row : rows) EXPECT_EQ(cells(row), cells(rows[0])) << row;

    for (const std::string& input : {db.path(), capture.path()}) {
        const TempFile svg("plot.svg", "");
        const Output plotted = run_program(host_with({"plot", input, "-o", svg.path()}));
        ASSERT_EQ(plotted.status, 0) << plotted.err;
        const Marks m = marks_of(svg.path());
        EXPECT_EQ(m.points, std::vector<std::size_t>(9, published)) << input;
        EXPECT_EQ(m.abandoned, abandoned) << input;
        EXPECT_TRUE(m.alarm) << input;
        // - is standard output, as for the other commands, and no file.
        const Output out = run_program(host_with({"plot", input, "-o", "-"}));
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, read_file(svg.path()));
        EXPECT_FALSE(fs::exists("-"));
    }
}

TEST(RunHistory, PlotRefusesWithOneLine) {
    const TempDb db("plot_units.db");
    const TempFile text("plot_text.txt", "not a database\n");
    const PtySim sim({"--address", "1,2"}, "");
    ASSERT_EQ(run_program(host_with({"run", "--rounds", "1", "--interval", "0", "--address", "1,2",
                                     "--port", sim.slave_path(), "--history", db.path()}))
                  .status,
              0);
    const TempFile svg("plot_refused.svg", "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {host_with({"plot", db.path(), "-o", svg.path()}),
         db.path() + ": holds rounds of units 1, 2; choose one with --unit"},
        {host_with({"plot", db.path(), "-o", svg.path(), "--unit", "3"}),
         db.path() + ": no rounds to plot in the range and unit given"},
        {host_with({"plot", db.path(), "-o", svg.path(), "--until", "2000-01-01"}),
         db.path() + ": no rounds to plot in the range and unit given"},
        {host_with({"plot", text.path(), "-o", svg.path()}), text.path() + ": line 1: not JSON"},
        {host_with({"plot", db.path(), "-o", "/nonexistent/dir/plot.svg", "--unit", "2"}),
         "/nonexistent/dir/plot.svg: cannot write: No such file or directory"},
        // Nothing but an SVG is written over, and never the file plotted.
        {host_with({"plot", db.path(), "-o", text.path(), "--unit", "2"}),
         text.path() + ": exists and is not an SVG file; not overwritten"},
        {host_with({"plot", db.path(), "-o", db.path(), "--unit", "2"}),
         "-o " + db.path() + " is the file of input " + db.path() +
             ", an input; choose another file"},
    };
    for (const Case& c : cases) {
        const Output o = run_program(c.args);
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    EXPECT_EQ(read_file(svg.path()), "");
    EXPECT_EQ(run_program(host_with({"plot", db.path(), "-o", svg.path(), "--unit", "2"})).status, 0);
}

// plot --unit hall of the file at `db` refused, its message beginning
// with `first` (the name and its first place) and naming `second`, the SVG
// not written; --address 1 plots.
void expect_plot_of_hall_refused(const std::string& db, const std::string& first,
                                 const std::string& second) {
    const TempFile svg("moved.svg", "");
    const Output refused = run_program(host_with({"plot", db, "-o", svg.path(), "--unit", "hall"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err.rfind("glacio-host plot: " + db + ": " + first, 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(second), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("; choose one with --address"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(svg.path()), "");
    const Output plotted =
        run_program(host_with({"plot", db, "-o", svg.path(), "--unit", "hall", "--address", "1"}));
    EXPECT_EQ(plotted.status, 0) << plotted.err;
    EXPECT_NE(read_file(svg.path()).find("<svg"), std::string::npos);
}

// A name two units had in turn (the unit "hall" at address 1, then at 2):
// history lists both and says which addresses it merged, --address takes
// one; plot refuses to pick one.
TEST(RunHistory, ANameTwoUnitsHadInTurnIsNamedWithItsAddresses) {
    const TempDb db("moved.db");
    const PtySim sim({"--address", "1,2"}, "");
    const TempFile first("moved_1.json", R"({"lines": [{"port": ")" + sim.slave_path() +
                                             R"(", "units": [{"address": 1, "name": "hall"}]}]})");
    const TempFile second("moved_2.json", R"({"lines": [{"port": ")" + sim.slave_path() +
                                              R"(", "units": [{"address": 2, "name": "hall"}]}]})");
    for (const TempFile* config : {&first, &second})
        ASSERT_EQ(run_program(host_with({"run", "--rounds", "2", "--interval", "0", "--config",
                                         config->path(), "--history", db.path()}))
                      .status,
                  0);
    const std::string merged =
        "\"hall\" names the units at address 1 on " + sim.slave_path() + " (";
    const Output all = run_program(host_with({"history", db.path(), "--unit", "hall", "--json"}));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(lines_of(all.out).size(), 4u) << all.out;
    EXPECT_EQ(lines_of(all.err).size(), 1u) << all.err;
    EXPECT_EQ(all.err.rfind("glacio-host history: " + merged, 0), 0u) << all.err;
    EXPECT_NE(all.err.find(") and address 2 on " + sim.slave_path() + " ("), std::string::npos)
        << all.err;
    EXPECT_NE(all.err.find("; listed together (--address N for one)"), std::string::npos)
        << all.err;

    const Output one = run_program(
        host_with({"history", db.path(), "--unit", "hall", "--address", "2", "--json"}));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    ASSERT_EQ(lines_of(one.out).size(), 2u) << one.out;
    for (const std::string& line : lines_of(one.out))
        EXPECT_EQ(parse(line)["address"].asInt(), 2) << line;
    EXPECT_EQ(run_program(host_with({"history", db.path(), "--address", "300"})).status, 2);

    expect_plot_of_hall_refused(db.path(), merged, ") and address 2 on " + sim.slave_path());
}

// The same name in more rounds than the plot has columns, drawn a column at
// a time, where the places are found from the rounds as they are read: the
// unit moved to another address, or to another line at its address. Refused
// as above, the file not written; --address plots.
TEST(RunHistory, PlotOfManyRoundsRefusesANameTwoUnitsHadInTurn) {
    struct Case {
        tool::UnitInfo second;
        const char* named;  // the second place as the message names it
    };
    const Case cases[] = {{{2, "hall", "/dev/ttyA"}, ") and address 2 on /dev/ttyA ("},
                          {{1, "hall", "/dev/ttyB"}, ") and address 1 on /dev/ttyB ("}};
    std::array<unsigned char, glacio::kRecordSize> record{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const TempDb db("moved_many_" + std::to_string(&c - cases) + ".db");
        {
            tool::HistorySink sink(db.path(), "glacio-host test", "plugin.so");
            const tool::UnitInfo first{1, "hall", "/dev/ttyA"};
            for (unsigned i = 0; i < 2000; ++i) {
                tool::Stamp t = tool::Stamp::now(i < 1000 ? &first : &c.second);
                t.wall = std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(1797600000000 + 1000 * std::int64_t(i)));
                sink.record(t, {tool::RecordEvent::Published, record.data(), record.size()});
                tool::RoundEvent e;
                e.number = i + 1;
                e.outcome = tool::RoundEvent::Published;
                e.record = record;
                sink.round(t, e);
                sink.round_end();
            }
        }
        expect_plot_of_hall_refused(
            db.path(), "\"hall\" names the units at address 1 on /dev/ttyA (", c.named);
    }
}

// The text listing formats a record's fields itself; each must read as the
// JSON form's value: a whole reading with ".0", one that is no number as
// "nan", bytes in hex, the alarms by their titles in table order.
TEST(RunHistory, TextListingOfARecordsEveryKindOfField) {
    TempDb db("text_fields.db");
    std::vector<unsigned char> record(glacio::kRecordSize, 0);
    const std::size_t a42 = offsetof(Glacio8000_data_t, analog_42);
    const std::size_t a47 = offsetof(Glacio8000_data_t, analog_47);
    glacio::store_float(record.data() + a42, NAN);
    glacio::store_float(record.data() + a42 + 4, 30.0f);
    glacio::store_float(record.data() + a42 + 8, -0.0f);
    glacio::store_float(record.data() + a47, 0.1f);
    glacio::store_float(record.data() + a47 + 4, -12.3f);
    glacio::store_float(record.data() + a47 + 8, 1e20f);
    glacio::store_float(record.data() + a47 + 12, 123456789.0f);
    record[offsetof(Glacio8000_data_t, data_id)] = 7;
    record[offsetof(Glacio8000_data_t, byte_43)] = 0xA5;
    for (const glacio::AlarmRow* row : {&glacio::kAlarmTable[0], &glacio::kAlarmTable[5]})
        record[row->offset] = static_cast<unsigned char>((record[row->offset] & ~row->mask) | row->value);
    {
        tool::HistorySink sink(db.path(), "glacio-host test", "plugin.so");
        tool::UnitInfo unit;
        unit.address = 3;
        tool::Stamp t = tool::Stamp::now(&unit);
        t.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797600000000));
        sink.record(t, {tool::RecordEvent::Published, record.data(), record.size()});
        tool::RoundEvent e;
        e.number = 1;
        e.outcome = tool::RoundEvent::Published;
        std::copy(record.begin(), record.end(), e.record.begin());
        sink.round(t, e);
        sink.round_end();
    }
    const Output text = run_program(host_with({"history", db.path()}));
    ASSERT_EQ(text.status, 0) << text.err;
    const std::size_t fields = text.out.find("  data_id");
    ASSERT_NE(fields, std::string::npos) << text.out;
    EXPECT_EQ(text.out.substr(fields),
              "  data_id 7  analog_42 nan 30.0 -0.0  byte_43 0xA5"
              "  analog_47 0.1 -12.3 1e+20 123456792.0 0.0 0.0  bits_82_1 0 0 0 0 0 0"
              "  byte_82_2 0x00  bits_82_3 1 0 0 0 0 0 0 0  bits_82_4 0 0 1 0 0 0 0 0"
              "  bits_82_5 0 0 0 0 0 0 0 0  lock_state 0x00  lock_flags 0x00"
              "  update_time 0000-00-00 00:00:00  alarms compressor high pressure "
              "(VQZ_Glacio8000_0), main fan maintenance due (VQZ_Glacio8000_6)\n");
}

// The readings by the site's fields, from a fields file or a run
// configuration's, the file's over the configuration's; a unit the file has
// but not in the range is no error, only nothing listed.
TEST(RunHistory, HistoryNamesTheReadingsByTheSitesFields) {
    const TempDb db("fields.db");
    const PtySim sim("");
    ASSERT_EQ(run_program(run_into(sim, db.path(), {"--rounds", "1"})).status, 0);
    const TempFile fields("history_fields.json",
                          R"({"analog_42[0]": {"name": "return air", "unit": "°C", "scale": 2}})");
    const TempFile config("history_config.json",
                          R"({"lines": [{"units": [{"address": 1}]}],
                              "fields": {"analog_42[0]": {"name": "inlet"}}})");
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    };
    const Case cases[] = {
        {host_with({"history", db.path()}), "  analog_42 23.5 30.0 45.0  "},
        {host_with({"history", db.path(), "--fields", fields.path()}),
         "  return air 47.0 °C  analog_42[1] 30.0  "},
        {host_with({"history", db.path(), "--config", config.path()}), "  inlet 23.5  analog_42[1] 30.0  "},
        {host_with({"history", db.path(), "--config", config.path(), "--fields", fields.path()}),
         "  return air 47.0 °C  "},
        {host_with({"history", db.path(), "--fields", config.path(), "--json"}),
         R"("readings":{"analog_42[0]":{"name":"inlet","value":23.5}})"},
        {host_with({"history", db.path(), "--fields", fields.path(), "--csv"}),
         ",return air (°C),analog_42[1],"},
    };
    for (const Case& c : cases) {
        const Output o = run_program(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(c.shown), std::string::npos) << o.out;
    }
    const Output none = run_program(host_with({"history", db.path(), "--unit", "1", "--since", "2037-12-31"}));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
}

}  // namespace

namespace {

using RunHistoryConfig = e2e::ToolTest;

// "history" and "history_retain" of a configuration: the file beside it,
// the command line over both, and each mistake named where it was made.
TEST_F(RunHistoryConfig, TheConfigurationNamesTheHistoryAndItsRetention) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulators that run starts";
    write_file(path("site.json"), R"({"lines": [{"units": [{"address": 1}]}],
                                     "history": "site.db", "history_retain": "30d"})");
    const Output ran = run({"run", "--quiet", "--rounds", "2", "--interval", "50", "--config",
                            path("site.json").string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(kept(path("site.db").string(), 1).size(), 2u);

    const Output over = run({"run", "--quiet", "--rounds", "1", "--config",
                             path("site.json").string(), "--history", path("other.db").string()});
    ASSERT_EQ(over.status, 0) << over.err;
    EXPECT_EQ(kept(path("other.db").string(), 1).size(), 1u);
    EXPECT_EQ(kept(path("site.db").string(), 2).size(), 0u);

    const struct {
        const char* config;
        std::vector<std::string> more;
        const char* said;
    } refused[] = {
        {R"("history": "h.db", "history_retain": "30x")",
         {},
         "site.json: history_retain: \"30x\" is not a duration"},
        {R"("history_retain": "30d")", {}, "site.json: history_retain: only with --history"},
        {R"("history": 5)", {}, "site.json: history: expected a non-empty text"},
        {R"("history": "h.db")",
         {"--history-retain", "0d"},
         "--history-retain: \"0d\" is a duration of nothing"},
        {"\"site\": \"x\"", {"--history-retain", "1d"}, "--history-retain: only with --history"},
    };
    for (const auto& c : refused) {
        write_file(path("site.json"),
                   std::string(R"({"lines": [{"units": [{"address": 1}]}], )") + c.config + "}");
        std::vector<std::string> args{"run", "--rounds", "1", "--config",
                                      path("site.json").string()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Output o = run(args);
        EXPECT_EQ(o.status, 2) << c.config;
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.config << ": " << o.err;
    }
}

}  // namespace
