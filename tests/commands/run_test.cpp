// glacio-host run against glacio-sim over a pseudo-terminal: what reaches
// the published record, round by round, with and without faults on the line.
#include "tests/support/programs.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

// The unit every case plays, with the case's faults and control answers
// added. Its expected published values follow.
const char kUnit[] = R"({
  "readings": {
    "analog_42": [21.0, 22.5, 0.1],
    "byte_43": 7,
    "analog_47": [1.0, 2.0, 3.0, 6553.5, 0.0, 12.3],
    "bits_82_3": 1
  },
  "alarms": ["glacio8000_17", "glacio8000_7"]
})";

// Merges at the top level only: a member in extra replaces the unit's member of that name as a
// whole, so a new "readings" would drop the four above. Empty text is not parsed and leaves the
// unit as it is.
std::string scenario_with(const std::string& extra) {
    Json::Value unit = parse(kUnit);
    if (!extra.empty()) {
        const Json::Value add = parse(extra);
        for (const std::string& name : add.getMemberNames()) unit[name] = add[name];
    }
    return Json::writeString(Json::StreamWriterBuilder(), unit);
}

// The run's JSON Lines, sorted by kind.
struct RunLog {
    Output output;
    // Each list keeps output order within its kind, but the order between kinds is lost; a test
    // that needs it goes back to output.out.
    std::vector<Json::Value> rounds, events, controls;
    // Stays a JSON null when the run printed no summary, which is what isObject() tells apart.
    Json::Value summary;

    // Gives round numbers and not a count, so a test can say which rounds got through.
    std::vector<unsigned> published() const {
        std::vector<unsigned> n;
        for (const Json::Value& r : rounds)
            if (r["published"].asBool()) n.push_back(r["round"].asUInt());
        return n;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const Json::Value& e : events) names.push_back(e["event"].asString());
        return names;
    }
};

class RunAgainstSim : public ::testing::Test {
protected:
    // glacio-host run --json against a simulator of this scenario on a
    // pseudo-terminal.
    RunLog run(const std::string& scenario, std::vector<std::string> extra) {
        // Declared before the simulator, so the file is still there for as long as the simulator
        // runs.
        const TempFile scenario_file("scenario.json", scenario);
        const std::string& file = scenario_file.path();
        // Three quick rounds unless the case says otherwise.
        std::vector<std::string> timing = {"--rounds", "3",         "--interval",
                                           "100",      "--timeout", "300"};
        // Moves a case's own timing into the defaults, so that an option is not given twice. With
        // extra = {--rounds, 6, --verbose}, i = 0 matches timing[0], timing[1] becomes 6, and the
        // pair is erased, leaving {--verbose}. The condition i + 1 < size makes sure a value
        // follows the name and also copes with an empty list.
        for (std::size_t i = 0; i + 1 < extra.size(); ++i) {
            // Names sit at even places and their values right behind them, hence the step of 2.
            for (std::size_t j = 0; j < timing.size(); j += 2) {
                if (extra[i] == timing[j]) {
                    timing[j + 1] = extra[i + 1];
                    extra.erase(extra.begin() + static_cast<std::ptrdiff_t>(i),
                                extra.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                    // Erasing shifted the rest down, so the scan starts over. The largest size_t
                    // wraps to 0 at the loop's ++i, which is well defined for unsigned types;
                    // without it the pair that moved into this place would be skipped.
                    i = static_cast<std::size_t>(-1);
                    break;
                }
            }
        }
        std::vector<std::string> args = host_with({"run", "--json"});
        args.insert(args.end(), timing.begin(), timing.end());
        // A new simulator for each call, so its count of requests, on which the fault cases rely,
        // starts afresh.
        const PtySim sim(file);
        args.insert(args.end(), {"--port", sim.slave_path()});
        args.insert(args.end(), extra.begin(), extra.end());
        RunLog r;
        r.output = run_program(args);
        // A line is sorted by the first of these members it has, and one with none of them fails
        // the test, so new kinds of output cannot go unnoticed.
        for (const std::string& line : lines_of(r.output.out)) {
            const Json::Value v = parse(line);
            if (v.isMember("round"))
                r.rounds.push_back(v);
            else if (v.isMember("event"))
                r.events.push_back(v);
            else if (v.isMember("control"))
                r.controls.push_back(v);
            else if (v.isMember("summary"))
                r.summary = v["summary"];
            else
                ADD_FAILURE() << "unexpected line: " << line;
        }
        return r;
    }

    // Every request is counted once, under how it ended.
    static void expect_requests_add_up(const Json::Value& summary) {
        // Counted in 64 bits, and the whole summary is printed on a mismatch, since the sum alone
        // would not show which count is off.
        EXPECT_EQ(summary["answered"].asUInt64() + summary["unanswered"].asUInt64() +
                      summary["refused"].asUInt64() + summary["not_sent"].asUInt64(),
                  summary["requests"].asUInt64())
            << Json::writeString(Json::StreamWriterBuilder(), summary);
    }

    // The expected values repeat kUnit and must change along with it. The ASSERT checks on sizes
    // leave this function before an element is compared, but the calling test goes on.
    static void expect_unit_values(const Json::Value& round) {
        SCOPED_TRACE(round["round"].asUInt());
        const double a42[] = {21.0, 22.5, 0.1};
        // 6553.5 is 65535 tenths, the largest value 16 unsigned bits hold. Comparing doubles
        // exactly works because both sides must be the double nearest to the same decimal.
        const double a47[] = {1.0, 2.0, 3.0, 6553.5, 0.0, 12.3};
        ASSERT_EQ(round["analog_42"].size(), 3u);
        for (Json::ArrayIndex i = 0; i < 3; ++i)
            EXPECT_EQ(round["analog_42"][i].asDouble(), a42[i]);
        ASSERT_EQ(round["analog_47"].size(), 6u);
        for (Json::ArrayIndex i = 0; i < 6; ++i)
            EXPECT_EQ(round["analog_47"][i].asDouble(), a47[i]);
        EXPECT_EQ(round["byte_43"].asString(), "0x07");
        EXPECT_EQ(round["bits_82_3"][0].asUInt(), 1u);
        // Two hex digits for each byte: a record of 81 bytes is 162 characters.
        EXPECT_EQ(round["record"].asString().size(), 2 * 81u);
        const Json::Value alarms = round["alarms"];
        // The scenario names two alarms, 17 before 7, yet three are published, in the order 0, 7,
        // 17: the order is not taken from the scenario.
        ASSERT_EQ(alarms.size(), 3u);
        EXPECT_EQ(alarms[0]["key"].asString(), "VQZ_Glacio8000_0");
        EXPECT_EQ(alarms[1]["key"].asString(), "glacio8000_7");
        EXPECT_EQ(alarms[2]["key"].asString(), "glacio8000_17");
        EXPECT_EQ(alarms[2]["name"].asString(), "节能卡故障");
        EXPECT_EQ(alarms[2]["level"].asInt(), 2);
        EXPECT_FALSE(alarms[2]["label"].asString().empty());
    }
};

// One row of the table below: what is added to the unit, and what a run of three rounds must then
// show. An abandoned round in a row is expected to have the same request and reason as the others.
struct FaultCase {
    const char* name;
    const char* faults;               // scenario members added to the unit
    std::vector<unsigned> published;  // rounds that published
    const char* request;              // the abandoned rounds' request ...
    const char* reason;               // ... and why ("" when none is abandoned)
    // Total over the whole run. Noise before every second answer gives 7 for the 15 requests of
    // three whole rounds (2, 4, ... 14). Return code 02 counts here, return code 06 does not.
    std::uint64_t frames_refused;
};

// Requests are counted by the simulator across rounds: a round is 0x42,
// 0x85, 0x43, 0x47, 0x82, so request 6 opens round 2 when round 1 is whole.
const FaultCase kFaultCases[] = {
    {"healthy unit", "", {1, 2, 3}, "", "", 0},
    {"noise, byte-by-byte and slow answers are survived",
     R"({"faults": {"garbage": {"every": 2}, "bytewise": {"every": 3, "gap_ms": 1},
                    "late": {"every": 4, "ms": 40}}})",
     {1, 2, 3},
     "",
     "",
     7},
    {"bad checksum", R"({"faults": {"corrupt": {"every": 7}}})", {1, 3}, "85", "bad checksum", 1},
    {"dropped answer", R"({"faults": {"drop": {"every": 6}}})", {1, 3}, "42", "timeout", 0},
    {"unit refuses the request",
     R"({"faults": {"error": {"every": 6, "code": 6}}})",
     {1, 3},
     "42",
     "the unit answered return code 06 (refused: understood but not carried out)",
     0},
    {"unit could not take the request",
     R"({"faults": {"error": {"every": 6, "code": 2}}})",
     {1, 3},
     "42",
     "return code 02 (checksum error)",
     1},
    {"short answer",
     R"({"faults": {"short": {"every": 9}}})",
     {1, 3},
     "47",
     "answer refused by the device (11 data bytes, 12 needed)",
     0},
};

// A round ends at its first failed request. With every seventh answer corrupt, round 1 takes
// requests 1 to 5, round 2 fails at request 7, its 0x85, and round 3 takes 8 to 12, so the next
// fault at 14 is never reached. Had round 2 gone on to its end, round 3 would have run from 11 to
// 15 and met that fault.
TEST_F(RunAgainstSim, PublishesWhatTheUnitSentAndSurvivesFaults) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        const RunLog r = run(scenario_with(c.faults), {});
        EXPECT_EQ(r.output.status, 0) << r.output.err;
        EXPECT_EQ(r.published(), c.published);
        for (const Json::Value& round : r.rounds) {
            if (round["published"].asBool()) {
                expect_unit_values(round);
            } else {
                // Reached for round 2 in the failing cases; the healthy and noisy ones publish all
                // rounds and never come here.
                EXPECT_EQ(round["request"].asString(), c.request);
                EXPECT_EQ(round["reason"].asString(), c.reason);
            }
        }
        ASSERT_TRUE(r.summary.isObject()) << r.output.out;
        // Holds because no slot is missed in these runs. A missed round is counted in the summary
        // but prints no line.
        EXPECT_EQ(r.summary["rounds"].asUInt(), r.rounds.size());
        EXPECT_EQ(r.summary["published"].asUInt(), c.published.size());
        EXPECT_EQ(r.summary["abandoned"].asUInt(), r.rounds.size() - c.published.size());
        EXPECT_EQ(r.summary["frames_refused"].asUInt64(), c.frames_refused);
        expect_requests_add_up(r.summary);
    }
}

// The late answer to round 2's 0x42 (12 data bytes, 42 on the line) comes
// after its timeout, even with the next round due at once; it is counted and
// dropped, never taken for the next request.
TEST_F(RunAgainstSim, LateAnswerIsNotTakenForTheNextOne) {
    // The answer is due 250 ms after the request and the timeout is 150 ms. With 600 it arrives in
    // the pause before round 3; with 0 round 3 is due while the answer is still under way.
    for (const char* interval : {"600", "0"}) {
        SCOPED_TRACE(interval);
        const RunLog r = run(scenario_with(R"({"faults": {"late": {"every": 6, "ms": 250}}})"),
                             {"--timeout", "150", "--interval", interval});
        EXPECT_EQ(r.published(), (std::vector<unsigned>{1, 3}));
        ASSERT_EQ(r.rounds.size(), 3u);
        EXPECT_EQ(r.rounds[1]["reason"].asString(), "timeout");
        // Right values in round 3 show that its own answer was used and not the one left over from
        // round 2.
        expect_unit_values(r.rounds[2]);
        EXPECT_EQ(r.summary["late"].asUInt64(), 1u);
        // 12 data bytes travel as 24 hex characters; the other 18 are the frame around them.
        EXPECT_EQ(r.summary["discarded_bytes"].asUInt64(), 42u);
        expect_requests_add_up(r.summary);
    }
}

// Stale after round 4, the unit is tried again two intervals later: round 5
// is let pass (missed, and a failed round), round 6 is published.
TEST_F(RunAgainstSim, SilentUnitIsReportedStaleOnceAndBackOnce) {
    // Requests 6, 7 and 8 stay unanswered. A round gives up at its first timeout, so they are the
    // opening requests of rounds 2, 3 and 4, and the third failure in a row makes the unit stale.
    // The timeout of 250 ms is shorter than the interval of 300 ms, so a failed round is over
    // before the next slot.
    const RunLog r = run(scenario_with(R"({"faults": {"silence": {"after": 5, "requests": 3}}})"),
                         {"--rounds", "6", "--timeout", "250", "--interval", "300"});
    EXPECT_EQ(r.output.status, 0);
    EXPECT_EQ(r.published(), (std::vector<unsigned>{1, 6}));
    EXPECT_EQ(r.event_names(), (std::vector<std::string>{"stale", "reestablished"}));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0]["failed_rounds"].asUInt(), 3u);
    // Three abandoned rounds and the missed round 5.
    EXPECT_EQ(r.events[1]["failed_rounds"].asUInt(), 4u);
    EXPECT_EQ(r.summary["missed"].asUInt(), 1u);
    // In output order: round 4, stale, round 6, re-established.
    const std::vector<std::string> lines = lines_of(r.output.out);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(parse(lines[3])["round"].asUInt(), 4u);
    EXPECT_EQ(parse(lines[4])["event"].asString(), "stale");
    EXPECT_EQ(parse(lines[5])["round"].asUInt(), 6u);
    EXPECT_EQ(parse(lines[6])["event"].asString(), "reestablished");
}

// Tried in rounds 1 to 3, then after 2 intervals (round 5) and 4 (round 9):
// the slots between are missed.
TEST_F(RunAgainstSim, UnitThatNeverAnswersIsStaleOnceAndTriedLessOften) {
    // Silent from the first request on, for more requests than the run can make. The timeout of 40
    // ms fits well into the interval of 100 ms, so the slots that are missed come from the longer
    // waits and not from slow rounds.
    const RunLog r =
        run(scenario_with(R"({"faults": {"silence": {"after": 0, "requests": 1000}}})"),
            {"--rounds", "9", "--timeout", "40", "--interval", "100"});
    // No round was published in the whole run, hence 1 and not 0.
    EXPECT_EQ(r.output.status, 1);
    EXPECT_TRUE(r.published().empty());
    EXPECT_EQ(r.event_names(), std::vector<std::string>{"stale"});
    std::vector<unsigned> tried;
    for (const Json::Value& round : r.rounds) tried.push_back(round["round"].asUInt());
    EXPECT_EQ(tried, (std::vector<unsigned>{1, 2, 3, 5, 9}));
    // Each of the five rounds that were tried sent one request and gave up; the other four slots,
    // 4, 6, 7 and 8, are the missed ones.
    EXPECT_EQ(r.summary["unanswered"].asUInt(), 5u);
    EXPECT_EQ(r.summary["missed"].asUInt(), 4u);
    EXPECT_EQ(r.summary["rounds"].asUInt(), 9u);
    EXPECT_TRUE(r.summary["stale"].asBool());
}

// One row: a scenario, the commands given with it and what their read-back must say.
struct ControlCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> controls;
    // Needs one entry for each command, as the test reads both lists with the same index. It is -1
    // where no answer came.
    std::vector<int> statuses;  // read back after each command
    // Applies to all commands of the row.
    bool answered;
};

// In the last row the silence takes request 6. All three rounds must still be published, so that
// request has to be the command's: commands go out after the five requests of round 1 and before
// round 2.
const ControlCase kControlCases[] = {
    {"carried out", "", {"106:25", "102", "100"}, {1, 1, 1}, true},
    {"refused by the unit", R"({"control": {"accept": false}})", {"106:-1", "100"}, {3, 3}, true},
    {"answer lost",
     R"({"faults": {"silence": {"after": 5, "requests": 1}}})",
     {"106:25"},
     {-1},
     false},
};

TEST_F(RunAgainstSim, ControlCommandsReadTheirStatusBack) {
    for (const ControlCase& c : kControlCases) {
        SCOPED_TRACE(c.name);
        // run() adds its timing defaults, so three rounds surround the commands.
        std::vector<std::string> args = {"--verbose"};
        for (const std::string& control : c.controls)
            args.insert(args.end(), {"--control", control});
        const RunLog r = run(scenario_with(c.scenario), args);
        // Stops here on a difference, because the loop indexes the expected statuses by the number
        // of lines received.
        ASSERT_EQ(r.controls.size(), c.controls.size()) << r.output.out;
        for (std::size_t i = 0; i < r.controls.size(); ++i) {
            // True even when the answer is lost: sent and answered are reported separately.
            EXPECT_TRUE(r.controls[i]["sent"].asBool());
            EXPECT_EQ(r.controls[i]["answered"].asBool(), c.answered);
            EXPECT_EQ(r.controls[i]["status"].asInt(), c.statuses[i]);
        }
        // A control command between rounds leaves the next round whole.
        EXPECT_EQ(r.published(), (std::vector<unsigned>{1, 2, 3}));
    }
}

TEST_F(RunAgainstSim, SetPointTravelsInTenthsHighByteFirst) {
    const RunLog r = run(scenario_with(""), {"--verbose", "--rounds", "1", "--control", "106:25"});
    // 25 -> 250 tenths = 0x00FA behind the command byte 0x82.
    EXPECT_NE(r.output.err.find("tx ~2101604900038200FA"), std::string::npos) << r.output.err;
    ASSERT_EQ(r.controls.size(), 1u);
    // The record shows the value as it was given, not the tenths that went over the line.
    EXPECT_EQ(r.controls[0]["value"].asInt(), 25);
}

// The README's main command: no port, so run starts the simulator itself.
TEST_F(RunAgainstSim, WithoutAPortRunStartsTheSimulator) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulator that run starts";
    const TempFile scenario("scenario.json", scenario_with(""));
    // Bypasses run(), which would add --port and --json. What is checked here is the plain text
    // output.
    const Output o = run_program(
        host_with({"run", "--rounds", "2", "--interval", "50", "--scenario", scenario.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = lines_of(o.out);
    // Two rounds and the summary.
    ASSERT_EQ(lines.size(), 3u) << o.out;
    // Every line begins with its time: 2026-12-18T17:20:01.123+01:00.
    for (const std::string& line : lines) {
        // The time takes 29 characters and two spaces follow, so the text starts at 31. The length
        // is checked first because substr() throws when its start lies past the end.
        ASSERT_GT(line.size(), 31u);
        EXPECT_EQ(line.substr(29, 2), "  ") << line;
        EXPECT_EQ(line[10], 'T') << line;
    }
    // Comparing with 31 instead of npos ties the text to the place right behind the time.
    EXPECT_EQ(lines[0].find("unit 1  round 1  published  analog_42 21.0 22.5 0.1  byte_43 07"), 31u)
        << lines[0];
    EXPECT_NE(lines[0].find("alarms compressor high pressure (VQZ_Glacio8000_0), filter maintenance "
                            "due (glacio8000_7), energy-saving card fault (glacio8000_17)"),
              std::string::npos)
        << lines[0];
    // Two whole rounds of five requests make the 10.
    EXPECT_EQ(lines[2].find("summary: 2 rounds (2 published, 0 abandoned); 10 requests: 10 "
                            "answered, 0 unanswered, 0 refused, 0 not sent"),
              31u)
        << lines[2];
    // The plugin's own lines go to standard error, marked, not among the tool's.
    EXPECT_NE(o.err.find("\nplugin: rvSize is 0\n"), std::string::npos) << o.err;
    // Position 0: this must be the very first thing on standard error, ahead of the plugin's
    // lines.
    EXPECT_EQ(o.err.find("glacio-host run: polling a simulated unit on PTY /dev/"), 0u) << o.err;
}

// The scenario is written to the file as it stands, without kUnit, so the one fault in it is all
// the programs can object to.
struct BadInput {
    const char* name;
    const char* scenario;
    const char* message;  // part of the one-line error
};

// Messages name the exact place where they can: analog_47[5] is the sixth reading, and 7000 is
// 70000 tenths, more than 16 bits hold. The mask 64 needs a seventh bit.
const BadInput kBadScenarios[] = {
    {"not JSON", "{\"unit\": ", "not valid JSON"},
    {"misspelt member", R"({"faults": {"drop": {"evry": 2}}})", "faults.drop.evry: unknown member"},
    {"alarm no poll answer carries", R"({"alarms": ["glacio8000_18"]})",
     "not carried by any poll answer"},
    {"unknown alarm", R"({"alarms": ["glacio8000_5"]})", "no alarm has the key glacio8000_5"},
    {"too few readings", R"({"readings": {"analog_42": [1, 2]}})",
     "expected an array of 3 readings"},
    {"reading out of range", R"({"readings": {"analog_47": [1, 2, 3, 4, 5, 7000]}})",
     "analog_47[5]"},
    {"field the unit does not send", R"({"readings": {"data_id": 5}})", "not sent by the unit"},
    {"bit mask too wide", R"({"readings": {"bits_82_1": 64}})", "bits_82_1"},
};

TEST(BadScenario, OneLineErrorAndStatusTwo) {
    for (const BadInput& c : kBadScenarios) {
        SCOPED_TRACE(c.name);
        const TempFile bad("bad_scenario.json", c.scenario);
        const std::string& file = bad.path();
        // The simulator and the host are given the same file and must refuse it alike, with the
        // same message and status.
        for (const std::vector<std::string>& args :
             {sim_with({"--scenario", file}), host_with({"run", "--scenario", file})}) {
            const Output o = run_program(args);
            EXPECT_EQ(o.status, 2) << args.back();
            // One line exactly: a second message or a usage text behind the error would fail here.
            EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
            EXPECT_TRUE(o.out.empty());
        }
    }
}

TEST(BadArguments, OneLineErrorAndStatusTwo) {
    // The limits for 106 follow from sending tenths in a signed 16-bit number: 3276 becomes 32760
    // and fits below 32767, while 3277 becomes 32770 and does not. /dev/null and /tmp take
    // different paths: the first is a character device but no terminal, the second no device at
    // all.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--control", "101"}, "100, 102, 106"},
        {{"--control", "106"}, "needs a value"},
        {{"--control", "106:40000"}, "-3276 to 3276"},
        {{"--control", "106:3277"}, "-3276 to 3276"},
        {{"--port", ""}, "--port: no port given"},
        {{"--timeout", "10.5"}, "--timeout: \"10.5\" is not a whole number of milliseconds"},
        {{"--address", "255"}, "--address"},
        {{"--baud", "12345"}, "--baud: 12345 is not a line speed"},
        {{"--control", "100:1"}, "takes no value"},
        {{"--port", "/dev/null"}, "not a serial line"},
        {{"--port", "/tmp"}, "/tmp: not a character device"},
        {{"--settings", "/nonexistent/settings.json"}, "cannot open"},
        {{"--plugin", "/nonexistent/plugin.so"}, "plugin.so"},
    };
    for (const auto& c : cases) {
        // The case's arguments come last, and the single round keeps a case that is wrongly
        // accepted from polling on.
        std::vector<std::string> args = host_with({"run", "--rounds", "1"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run_program(args);
        // The last argument names the case in a failure, which is the value at fault where an
        // option has one.
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

}  // namespace
