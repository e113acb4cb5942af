// Captures of run: written as the run goes, re-run through a plugin with no
// line, and played back by glacio-sim as the unit they recorded.
#include "glacio8000/record.h"
#include "host/wire/framing.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// Every fault the unit has, on its own requests; no two on one request, so
// that each round's outcome names one.
constexpr const char* kFaults = R"({"faults": {
  "short": {"every": 17}, "corrupt": {"every": 13}, "late": {"every": 11, "ms": 250},
  "error": {"every": 19, "code": 6}, "silence": {"after": 40, "requests": 6},
  "garbage": {"every": 4}, "bytewise": {"every": 3, "gap_ms": 1}}})";

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << '\n';
}

std::string json_line(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

std::vector<Json::Value> entries(const std::string& path, const char* event) {
    std::vector<Json::Value> out;
    for (const std::string& line : read_lines(path)) {
        const Json::Value v = parse(line);
        if (v["event"].asString() == event) out.push_back(v);
    }
    return out;
}

// The run's lines without what the clock decides: the time in front and
// the milliseconds a round or command took.
std::vector<std::string> without_times(const std::string& out) {
    static const std::regex time_in_front(R"(^\S+  )");
    static const std::regex took(R"(  [0-9]+ ms)");
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(out))
        lines.push_back(std::regex_replace(std::regex_replace(line, time_in_front, ""), took, ""));
    return lines;
}

// A record without the stamp the plugin takes from the clock.
std::string without_stamp(std::string hex) {
    if (hex.empty()) return hex;  // not published
    const std::size_t at = 2 * offsetof(Glacio8000_data_t, update_time);
    return hex.replace(at, 2 * kTimeStampSize, 2 * kTimeStampSize, '.');
}

// The simulator is started here and named with --port, since an emulator
// cannot start the one run would start.
Output live_capture(const std::string& scenario, const std::string& capture, unsigned rounds) {
    const PtySim sim(scenario);
    return run_program(host_with({"run", "--port", sim.slave_path(), "--rounds",
                                  std::to_string(rounds), "--interval", "0", "--timeout", "200",
                                  "--control", "100", "--capture", capture}));
}

class Captured : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scenario_ = new TempFile("faults.json", kFaults);
        capture_ = new TempFile("live.jsonl", "");
        live_ = new Output(live_capture(scenario_->path(), capture_->path(), 16));
    }
    static void TearDownTestSuite() {
        delete live_;
        delete capture_;
        delete scenario_;
    }
    static const std::string& capture() { return capture_->path(); }
    static const Output& live() { return *live_; }

    static inline TempFile* scenario_ = nullptr;
    static inline TempFile* capture_ = nullptr;
    static inline Output* live_ = nullptr;
};

TEST_F(Captured, HoldsEveryFaultTheUnitMade) {
    ASSERT_FALSE(read_lines(capture()).empty()) << live().err;
    const Json::Value header = parse(read_lines(capture()).front());
    EXPECT_EQ(header["event"], "header");
    EXPECT_EQ(header["format"], 1);
    EXPECT_EQ(header["framing"], "8N1");
    EXPECT_EQ(header["timeout_ms"], 200);
    EXPECT_EQ(header["units"][0]["address"], 1);
    EXPECT_EQ(header["units"][0]["controls"][0]["code"], 100);

    std::string whys;
    bool published = false;
    for (const Json::Value& r : entries(capture(), "round")) {
        published = published || r["result"] == "published";
        whys += r["why"].asString() + "\n";
    }
    EXPECT_TRUE(published);
    for (const char* why : {"bad checksum", "needed)", "return code 06", "timeout"})
        EXPECT_NE(whys.find(why), std::string::npos) << why << " in\n" << whys;
    EXPECT_FALSE(entries(capture(), "late").empty());
    EXPECT_EQ(entries(capture(), "end").size(), 1u);

    // Every byte of the frames that went out, in order, and each time on
    // from the last.
    long long us = 0;
    for (const std::string& line : read_lines(capture())) {
        const Json::Value v = parse(line);
        if (v["event"] == "header") continue;
        EXPECT_GE(v["us"].asInt64(), us) << line;
        us = v["us"].asInt64();
        static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
        EXPECT_TRUE(std::regex_match(v["time"].asString(), iso)) << line;
        if (v["event"] == "tx") {
            EXPECT_EQ(v["hex"].asString().substr(0, 2), "7E") << line;
        }
    }
}

TEST_F(Captured, RerunGivesTheLiveRunsRoundsAndRecords) {
    const TempFile again("again.jsonl", "");
    const Output o = run_program(host_with({"rerun", capture(), "--capture", again.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(without_times(o.out), without_times(live().out));

    const std::vector<Json::Value> was = entries(capture(), "round");
    const std::vector<Json::Value> is = entries(again.path(), "round");
    ASSERT_EQ(is.size(), was.size());
    for (std::size_t i = 0; i < was.size(); ++i) {
        EXPECT_EQ(is[i]["round"], was[i]["round"]);
        EXPECT_EQ(is[i]["result"], was[i]["result"]) << "round " << i + 1;
        EXPECT_EQ(is[i]["why"], was[i]["why"]) << "round " << i + 1;
        EXPECT_EQ(without_stamp(is[i]["record"].asString()),
                  without_stamp(was[i]["record"].asString()))
            << "round " << i + 1;
    }
    // The re-run's requests are the capture's, byte for byte.
    const std::vector<Json::Value> sent = entries(capture(), "tx");
    const std::vector<Json::Value> resent = entries(again.path(), "tx");
    ASSERT_EQ(resent.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(resent[i]["hex"], sent[i]["hex"]);
}

TEST_F(Captured, ChangedRequestsAreTheFirstDifference) {
    struct Case {
        const char* name;
        bool drop;  // the request left out, instead of one byte changed
        bool json;
    };
    for (const Case& c : {Case{"changed", false, false}, Case{"changed, JSON", false, true},
                          Case{"left out", true, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = read_lines(capture());
        // The second request of the second round, which follows the control
        // command after the first.
        std::size_t second = 0, at = 0, seen = 0;
        for (std::size_t i = 0; i < lines.size() && at == 0; ++i) {
            const Json::Value v = parse(lines[i]);
            if (v["event"] == "control") second = i;
            if (second != 0 && v["event"] == "tx" && ++seen == 2) at = i;
        }
        ASSERT_NE(at, 0u);
        Json::Value tx = parse(lines[at]);
        const std::string original = tx["hex"].asString();
        std::string edited = original;
        edited[edited.size() - 3] = edited[edited.size() - 3] == '0' ? '1' : '0';
        if (c.drop) {
            lines.erase(lines.begin() + static_cast<long>(at));
        } else {
            tx["hex"] = edited;
            lines[at] = json_line(tx);
        }
        const TempFile file("edited.jsonl", "");
        write_lines(file.path(), lines);
        std::vector<std::string> args{"rerun", file.path()};
        if (c.json) args.push_back("--json");
        std::vector<std::string> cmd = host_with({});
        cmd.insert(cmd.end(), args.begin(), args.end());
        const Output o = run_program(cmd);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        const std::vector<std::string> out = lines_of(o.out);
        ASSERT_FALSE(out.empty());
        if (c.json) {
            const Json::Value d = parse(out.back());
            EXPECT_EQ(d["event"], "difference");
            EXPECT_EQ(d["where"], "unit 1 round 2, request 2");
            EXPECT_EQ(d["expected"], edited);
            EXPECT_EQ(d["actual"], original);
        } else {
            EXPECT_NE(out.back().find("difference at unit 1 round 2, request 2"), std::string::npos)
                << out.back();
            EXPECT_NE(out.back().find("this build sent " + original), std::string::npos)
                << out.back();
            if (!c.drop) {
                EXPECT_NE(out.back().find("the capture sent " + edited), std::string::npos);
            }
        }
        // Nothing of the rounds after the difference.
        EXPECT_EQ(o.out.find("round 3 "), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("summary"), std::string::npos) << o.out;
    }
}

TEST_F(Captured, GlacioSimPlaysTheCapturedUnit) {
    const PtySim sim({"--capture", capture()}, "");
    const Output o = run_program(host_with({"run", "--port", sim.slave_path(), "--rounds", "16",
                                            "--interval", "0", "--timeout", "200", "--control",
                                            "100"}));
    // Rounds, commands and state as the live run had them. The summary's
    // counts of late answers and noise are not compared: whether an answer
    // played late is heard in the wait after the timeout or only before the
    // next request is up to the scheduler's milliseconds.
    const auto rounds = [](const std::string& out) {
        std::vector<std::string> lines = without_times(out);
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("summary", 0) == 0; }),
                    lines.end());
        return lines;
    };
    EXPECT_EQ(rounds(o.out), rounds(live().out)) << o.err;
}

TEST(Capture, GlacioSimAnswersLateAsCapturedUnlessToldNot) {
    // Every answer 100 ms after the run gave up waiting for it.
    const TempFile scenario("late.json", R"({"faults": {"late": {"every": 1, "ms": 300}}})");
    const TempFile capture("late.jsonl", "");
    const PtySim live_sim(scenario.path());
    const Output live = run_program(host_with({"run", "--port", live_sim.slave_path(), "--rounds",
                                               "1", "--timeout", "200", "--capture",
                                               capture.path()}));
    ASSERT_NE(live.out.find("round 1  abandoned  request 42: timeout"), std::string::npos)
        << live.out << live.err;
    struct Case {
        bool no_delay;
        const char* round;  // what the run makes of the played unit
        const char* silent;
    };
    for (const Case& c : {Case{false, "round 1  abandoned  request 42: timeout", "0 requests"},
                          // Answered in time, the run goes on to a request
                          // that the capture holds no answer for.
                          Case{true, "round 1  abandoned  request 85: timeout", "1 request"}}) {
        SCOPED_TRACE(c.no_delay ? "--no-delay" : "captured delays");
        std::vector<std::string> cmd = sim_with({"--capture", capture.path()});
        if (c.no_delay) cmd.push_back("--no-delay");
        Background sim(cmd);
        ASSERT_TRUE(sim.wait_for_output("\n", kProgramTimeoutMs)) << sim.err();
        const std::string port = lines_of(sim.out()).front();
        const Output o = run_program(host_with({"run", "--port", port, "--rounds", "1",
                                                "--timeout", "200"}));
        EXPECT_NE(o.out.find(c.round), std::string::npos) << o.out << o.err;
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(kProgramTimeoutMs), 0);
        EXPECT_NE(sim.err().find(std::string("glacio-sim: ") + c.silent +
                                 " with no answer in the capture, left silent"),
                  std::string::npos)
            << sim.err();
    }
}

TEST(Capture, AnAnswerByteChangedRerunsToAnotherRecord) {
    const TempFile capture("clean.jsonl", "");
    const TempFile scenario("clean.json", "{}");
    const Output live = live_capture(scenario.path(), capture.path(), 2);
    ASSERT_EQ(live.status, 0) << live.err;
    std::vector<std::string> lines = read_lines(capture.path());
    // The first answer read whole: to 0x42, analog_42 first.
    std::size_t at = 0;
    wire::Frame f;
    for (std::size_t i = 0; i < lines.size() && at == 0; ++i) {
        if (parse(lines[i])["event"] != "rx") continue;
        const std::string hex = parse(lines[i])["hex"].asString();
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        wire::Decoder decoder;
        bool got = false;
        decoder.feed(bytes.data(), bytes.size(), got);
        if (!got) continue;
        at = i;
        f = decoder.frame();
    }
    ASSERT_NE(at, 0u);
    Json::Value rx = parse(lines[at]);
    f.data[1] ^= 0x10;  // a reading's low byte
    std::uint8_t frame[wire::kMaxFrameSize];
    const std::size_t n = wire::encode(f.header, f.data.data(), f.length, frame, sizeof frame);
    std::string changed;
    for (std::size_t i = 0; i < n; ++i) {
        static const char digits[] = "0123456789ABCDEF";
        changed += digits[frame[i] >> 4];
        changed += digits[frame[i] & 0xF];
    }
    rx["hex"] = changed;
    lines[at] = json_line(rx);
    const TempFile edited("edited_answer.jsonl", "");
    write_lines(edited.path(), lines);

    const TempFile again("again_answer.jsonl", "");
    const Output o = run_program(host_with({"rerun", edited.path(), "--capture", again.path()}));
    EXPECT_EQ(o.status, 0) << o.err;  // the requests are the same
    const std::vector<Json::Value> was = entries(capture.path(), "round");
    const std::vector<Json::Value> is = entries(again.path(), "round");
    ASSERT_EQ(is.size(), 2u);
    ASSERT_EQ(was.size(), 2u);
    const auto record = [](const Json::Value& round) {
        return without_stamp(round["record"].asString());
    };
    EXPECT_NE(record(is[0]), record(was[0]));
    EXPECT_EQ(record(is[1]), record(was[1]));
    EXPECT_NE(without_times(o.out)[0], without_times(live.out)[0]);
}

TEST(Capture, AKilledRunLosesAtMostTheRoundInProgress) {
    const TempFile capture("killed.jsonl", "");
    const PtySim sim("");
    Background run(host_with({"run", "--port", sim.slave_path(), "--rounds", "0", "--interval",
                              "20", "--timeout", "200", "--capture", capture.path()}));
    test_support::wait_until([&] { return entries(capture.path(), "round").size() >= 3; },
                             std::chrono::milliseconds(kProgramTimeoutMs),
                             "three rounds in the capture");
    run.signal(SIGKILL);
    ASSERT_EQ(run.wait(kProgramTimeoutMs), 128 + SIGKILL);
    const std::vector<Json::Value> rounds = entries(capture.path(), "round");
    ASSERT_GE(rounds.size(), 3u);
    // The rounds reported are the rounds in the file, all of them.
    const std::vector<std::string> printed = without_times(run.out());
    ASSERT_GE(rounds.size(), printed.size());
    EXPECT_LE(rounds.size(), printed.size() + 1);
    EXPECT_TRUE(entries(capture.path(), "end").empty());

    // Cut inside a line as a kill in the middle of a write leaves it.
    std::ofstream(capture.path(), std::ios::app)
        << R"({"time":"2026-01-01T00:00:00.000+00:00","us":1,"ev)";
    const Output o = run_program(host_with({"rerun", capture.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("is cut short (the run was stopped while writing it); ignored"),
              std::string::npos)
        << o.err;
    std::size_t rerun_rounds = 0;
    for (const std::string& line : without_times(o.out))
        rerun_rounds += line.find("round ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(rerun_rounds, rounds.size()) << o.out;
}

TEST(Capture, AStoppedRunRerunsUpToTheStop) {
    // Answers a byte at a time make rounds long, so that the stop comes
    // inside one.
    const TempFile scenario("slow.json", R"({"faults": {"bytewise": {"every": 1, "gap_ms": 2}}})");
    const TempFile capture("stopped.jsonl", "");
    const PtySim sim(scenario.path());
    Background run(host_with({"run", "--port", sim.slave_path(), "--rounds", "0", "--interval",
                              "0", "--timeout", "500", "--capture", capture.path()}));
    test_support::wait_until([&] { return entries(capture.path(), "round").size() >= 3; },
                             std::chrono::milliseconds(kProgramTimeoutMs),
                             "three rounds in the capture");
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(kProgramTimeoutMs), 0) << run.err();
    ASSERT_EQ(entries(capture.path(), "end").size(), 1u);

    const Output o = run_program(host_with({"rerun", capture.path()}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::vector<std::string> expected;
    for (const std::string& line : without_times(run.out()))
        if (line.find("  round ") != std::string::npos &&
            line.find("interrupted") == std::string::npos)
            expected.push_back(line);
    std::vector<std::string> rounds;
    for (const std::string& line : without_times(o.out))
        if (line.find("  round ") != std::string::npos) rounds.push_back(line);
    EXPECT_EQ(rounds, expected);
}

TEST(Capture, RunRefusesACaptureItCannotKeep) {
    const TempFile two_lines(
        "two_lines.json",
        R"({"lines": [{"units": [{"address": 1}]}, {"units": [{"address": 1}]}]})");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--capture", "/nonexistent/dir/c.jsonl"}, "/nonexistent/dir/c.jsonl: cannot open: "},
        {{"--capture", "/dev/full"}, "/dev/full: cannot write: No space left on device"},
        {{"--config", two_lines.path(), "--capture", "c.jsonl"},
         "--capture: a capture holds one line, and this run polls 2"},
    };
    const PtySim sim("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> cmd = host_with({"run", "--rounds", "1"});
        if (c.args.front() != "--config") cmd.insert(cmd.end(), {"--port", sim.slave_path()});
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        const Output o = run_program(cmd);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(std::string("glacio-host run: ") + c.message), std::string::npos)
            << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST(Capture, UnitsOfOneLineRerunInTurn) {
    const TempFile capture("units.jsonl", "");
    const TempFile scenario("units.json", kFaults);
    const PtySim sim({"--address", "1,2"}, scenario.path());
    const Output live = run_program(host_with({"run", "--address", "1,2", "--port",
                                               sim.slave_path(), "--rounds", "6", "--interval",
                                               "0", "--timeout", "200", "--capture",
                                               capture.path()}));
    ASSERT_NE(live.out.find("unit 2  round 6"), std::string::npos) << live.out << live.err;
    const Output o = run_program(host_with({"rerun", capture.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(without_times(o.out), without_times(live.out));
}

// A stale unit lets slots pass between its tries, and its rounds' numbers
// skip them; the re-run, with no slots to let pass, numbers its rounds as
// the live run did and counts the slots let pass as missed, as it did.
TEST(Capture, ARerunKeepsTheLiveRoundNumbers) {
    // Round 1 is published; the four requests after its five go unanswered.
    const TempFile scenario("stale.json",
                            R"({"faults": {"silence": {"after": 5, "requests": 4}}})");
    const TempFile capture("stale.jsonl", "");
    const PtySim sim(scenario.path());
    const Output live =
        run_program(host_with({"run", "--port", sim.slave_path(), "--rounds", "10", "--interval",
                               "250", "--timeout", "100", "--capture", capture.path()}));
    std::vector<unsigned> numbers;
    for (const Json::Value& r : entries(capture.path(), "round"))
        numbers.push_back(r["round"].asUInt());
    ASSERT_EQ(numbers, (std::vector<unsigned>{1, 2, 3, 4, 6, 10})) << live.out << live.err;

    const TempFile again("stale_again.jsonl", "");
    const Output o = run_program(host_with({"rerun", capture.path(), "--capture", again.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(without_times(o.out), without_times(live.out));
    const std::vector<Json::Value> was = entries(capture.path(), "request");
    const std::vector<Json::Value> is = entries(again.path(), "request");
    ASSERT_EQ(is.size(), was.size());
    for (std::size_t i = 0; i < was.size(); ++i) EXPECT_EQ(is[i]["round"], was[i]["round"]);
}

TEST(Capture, UnusableCapturesAreRefusedNamingFileAndLine) {
    const std::string header =
        R"({"event":"header","format":1,"tool":"glacio-host","tool_version":"1","plugin":"p.so",)"
        R"("port":"/dev/null","baud":19200,"framing":"8N1","timeout_ms":200,"rounds":1,)"
        R"("start":"2026-01-01T00:00:00.000+00:00",)"
        R"("units":[{"address":1,"settings":{},"interval_ms":0}]})";
    const std::string tx = R"({"time":"2026-01-01T00:00:00.000+00:00","us":5,"event":"tx","hex":)";
    const auto round = [](int number) {
        return R"({"time":"2026-01-01T00:00:00.000+00:00","us":9,"event":"round","unit":1,"round":)" +
               std::to_string(number) +
               R"(,"result":"abandoned","ms":1,"code":"42","why":"timeout"})" + "\n";
    };
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", ": empty, not a capture"},
        {"no header", tx + "\"7E0D\"}\n", ": line 1: not a capture header"},
        {"another format",
         std::regex_replace(header, std::regex("\"format\":1"), "\"format\":2") + "\n",
         ": line 1: format version 2, this build reads 1"},
        {"not JSON", header + "\n\n{nope\n", ": line 3: not JSON"},
        {"odd hex", header + "\n" + tx + "\"7E0\"}\n", ": line 2: hex: not hex digits in pairs"},
        {"unknown event", header + "\n" + R"({"time":"x","us":1,"event":"dance"})" + "\n",
         ": line 2: event: \"dance\" is not an event of a capture"},
        {"line too long", header + "\n" + tx + "\"" + std::string(2 * 1024 * 1024, 'A') + "\"}\n",
         ": line 2: longer than 1 MiB"},
        {"rounds out of order", header + "\n" + round(2) + round(1),
         ": line 3: round 1 of unit 1 after its round 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFile file("bad.jsonl", c.content);
        const Output o = run_program(host_with({"rerun", file.path()}));
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(file.path() + std::string(c.message)), std::string::npos) << o.err;
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
    }
    const TempFile header_only("header_only.jsonl", header + "\n");
    const Output no_plugin = run_program(
        host_with({"rerun", header_only.path(), "--plugin", "/nonexistent/plugin.so"}));
    EXPECT_EQ(no_plugin.status, 2);
    EXPECT_NE(no_plugin.err.find("/nonexistent/plugin.so"), std::string::npos) << no_plugin.err;
    EXPECT_EQ(lines_of(no_plugin.err).size(), 1u) << no_plugin.err;

    const Output missing = run_program(host_with({"rerun", "/nonexistent/capture.jsonl"}));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("/nonexistent/capture.jsonl: cannot open"), std::string::npos);
}

}  // namespace
