// glacio-host run unattended: SIGHUP reloads the configuration and opens
// the log anew, events reach standard error whatever standard output shows,
// and a plugin line that repeats is counted rather than repeated.
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// Waits up to `ms` until `done` holds.
bool eventually(const std::function<bool()>& done, int ms = 10000) {
    return test_support::poll_until(done, std::chrono::milliseconds(ms));
}

// The round numbers of each unit (its `unit` member as text), in order.
std::map<std::string, std::vector<unsigned>> rounds_by_unit(const std::string& out) {
    std::map<std::string, std::vector<unsigned>> rounds;
    for (const std::string& line : lines_of(out)) {
        const Json::Value v = parse(line);
        if (v.isMember("round")) rounds[v["unit"].asString()].push_back(v["round"].asUInt());
    }
    return rounds;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string line_config(const std::string& port, const std::string& units) {
    return R"({"lines": [{"port": ")" + port + R"(", "units": [)" + units + "]}]}";
}

TEST(RunReload, HangupAddsAndRemovesUnitsKeepsTheOthersAndSurvivesABrokenFile) {
    const PtySim sim({"--address", "1,2"}, "");
    const TempFile config("reload.json", line_config(sim.slave_path(), R"({"address": 1})"));
    // A timeout long enough that a busy machine's late answer never makes
    // a unit fail a round: the round numbers below count on from 1.
    Background run(host_with(
        {"run", "--json", "--interval", "100", "--timeout", "2000", "--config", config.path()}));
    const auto rounds = [&] { return rounds_by_unit(run.out()); };
    ASSERT_TRUE(eventually([&] { return rounds()["1"].size() >= 3; })) << run.err();

    write_file(config.path(), line_config(sim.slave_path(), R"({"address": 1}, {"address": 2})"));
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return rounds()["2"].size() >= 3; })) << run.err();
    EXPECT_NE(run.err().find("reloaded " + config.path() + ": 1 line, 2 units (added unit 2 on " +
                             sim.slave_path() + ")"),
              std::string::npos)
        << run.err();

    // A file that cannot be used changes nothing: both units go on.
    write_file(config.path(), R"({"lines": [{"port": )");
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return run.err().find("reload refused: " + config.path()) !=
                                        std::string::npos; }))
        << run.err();
    EXPECT_NE(run.err().find("polling goes on as before"), std::string::npos);
    const std::size_t two_before = rounds()["2"].size();
    EXPECT_TRUE(eventually([&] { return rounds()["2"].size() >= two_before + 3; })) << run.err();

    write_file(config.path(), line_config(sim.slave_path(), R"({"address": 1})"));
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return run.err().find("removed unit 2 on") != std::string::npos; }))
        << run.err();
    const std::size_t one_before = rounds()["1"].size();
    ASSERT_TRUE(eventually([&] { return rounds()["1"].size() >= one_before + 3; }));
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(5000), 0) << run.err();

    // Unit 1 was never started again: its rounds count on from 1 through
    // every reload, and so do unit 2's while it was polled.
    const auto all = rounds();
    for (const char* unit : {"1", "2"}) {
        SCOPED_TRACE(unit);
        const std::vector<unsigned>& r = all.at(unit);
        for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], i + 1);
    }
    // The unit taken out keeps its summary; both are in the total.
    std::map<std::string, Json::Value> summaries;
    Json::Value total;
    for (const std::string& line : lines_of(run.out())) {
        const Json::Value v = parse(line);
        if (!v.isMember("summary")) continue;
        if (v["summary"].isMember("unit")) summaries[v["summary"]["unit"].asString()] = v["summary"];
        else total = v["summary"];
    }
    ASSERT_EQ(summaries.size(), 2u) << run.out();
    EXPECT_EQ(summaries["1"]["rounds"].asUInt(), all.at("1").size());
    EXPECT_EQ(summaries["2"]["rounds"].asUInt(), all.at("2").size());
    EXPECT_FALSE(summaries["2"]["stale"].asBool());
    EXPECT_EQ(total["units"].asUInt(), 2u);
    EXPECT_EQ(total["rounds"].asUInt(), all.at("1").size() + all.at("2").size());
}

TEST(RunReload, HangupOpensTheLogAnewAfterItWasRotated) {
    const PtySim sim("");
    const TempFile log("rotated.log", "");
    const std::string rotated = log.path() + ".1";
    Background run(host_with({"run", "--interval", "100", "--port", sim.slave_path(), "--log",
                              log.path()}));
    ASSERT_TRUE(eventually([&] { return read_file(log.path()).find("round 2 ") != std::string::npos; }))
        << run.err();
    ASSERT_EQ(std::rename(log.path().c_str(), rotated.c_str()), 0);
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return read_file(log.path()).find("  published  ") != std::string::npos; }))
        << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(5000), 0) << run.err();
    const std::string old_log = read_file(rotated);
    const std::string new_log = read_file(log.path());
    std::remove(rotated.c_str());
    EXPECT_NE(old_log.find("round 1 "), std::string::npos);
    // The summary went to the file opened anew, not to the rotated one.
    EXPECT_EQ(old_log.find("summary:"), std::string::npos) << old_log;
    EXPECT_NE(new_log.find("summary:"), std::string::npos) << new_log;
    EXPECT_NE(new_log.find("log " + log.path() + " opened anew"), std::string::npos) << new_log;
    EXPECT_NE(run.err().find("log " + log.path() + " opened anew"), std::string::npos) << run.err();
}

// Events an operator must see reach standard error with --quiet, and in
// JSON mode as text; standard output keeps only what was asked for.
TEST(RunEvents, QuietStillShowsEventsOnStandardError) {
    const TempFile silent("quiet_silent.json",
                          R"({"faults": {"silence": {"after": 2, "requests": 1000000}}})");
    for (const char* mode : {"--quiet", "--json"}) {
        SCOPED_TRACE(mode);
        const PtySim unit(silent.path());
        const Output o = run_program(host_with({"run", mode, "--rounds", "5", "--interval", "0",
                                                "--timeout", "100", "--port", unit.slave_path(),
                                                "--control", "102"}));
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_NE(o.err.find("  unit 1  stale: 3 rounds in a row failed"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("  unit 1  control 102  "), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("  round "), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("summary"), std::string::npos) << o.err;
        if (std::string(mode) == "--quiet") {
            EXPECT_EQ(lines_of(o.out).size(), 1u) << o.out;
        }
    }
}

// The round-end line of every round is shown once, then counted; when it
// changes, the count comes before the new line. --verbose shows each one.
TEST(RunEvents, RepeatedPluginLinesAreCounted) {
    const PtySim sim("");
    const Output o = run_program(host_with({"run", "--rounds", "6", "--interval", "0", "--port",
                                            sim.slave_path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_of(o.err, "plugin: rvSize is"), 1u) << o.err;
    EXPECT_NE(o.err.find("the plugin printed \"rvSize is 0\" 5 more times\n"), std::string::npos)
        << o.err;

    const PtySim again("");
    const Output verbose = run_program(host_with({"run", "--rounds", "6", "--interval", "0",
                                                  "--verbose", "--port", again.slave_path()}));
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(count_of(verbose.err, "plugin: rvSize is"), 6u) << verbose.err;
    EXPECT_EQ(verbose.err.find("more times"), std::string::npos) << verbose.err;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The captures of `dir` (named as the run names them), oldest first.
std::vector<std::string> captures_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // In the order they were begun: STEM before STEM-2, whatever follows.
    const auto stem = [](const std::string& n) { return n.substr(0, n.rfind('.')); };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return stem(a) < stem(b); });
    return names;
}

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string last_line(const fs::path& p) {
    const std::vector<std::string> lines = lines_of(read_file(p));
    return lines.empty() ? std::string() : lines.back();
}

using RunCaptureFolder = ToolTest;

// --capture FOLDER/: a restarted run begins a capture of its own, a reload
// that adds a unit ends the capture (its `end` names the next) and goes on
// in a new one with the unit, and the folder keeps the newest captures and
// every file that is not one of them.
TEST_F(RunCaptureFolder, EachRunAndEachReloadOfTheLineBeginsANewCapture) {
    const PtySim sim({"--address", "1,2"}, "");
    const fs::path folder = path("captures");
    const fs::path config = path("site.json");
    write_file(config, line_config(sim.slave_path(), R"({"address": 1})"));
    fs::create_directory(folder);
    const std::string foreign = "capture-20000101T000000Z.jsonl";
    write_file(folder / foreign, "notes, not a capture\n");

    const Output first = run({"run", "--quiet", "--rounds", "2", "--interval", "50", "--config",
                              config.string(), "--capture", folder.string() + "/"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(captures_in(folder).size(), 2u);

    Background again(host_with({"run", "--json", "--interval", "100", "--config", config.string(),
                                "--capture", folder.string() + "/", "--capture-keep", "2"}));
    ASSERT_TRUE(eventually([&] { return rounds_by_unit(again.out())["1"].size() >= 2; }))
        << again.err();
    EXPECT_EQ(captures_in(folder).size(), 3u) << "an earlier capture was written over";
    write_file(config, line_config(sim.slave_path(), R"({"address": 1}, {"address": 2})"));
    again.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return rounds_by_unit(again.out())["2"].size() >= 2; }))
        << again.err();
    EXPECT_NE(again.err().find("; capture goes on in " + folder.string() + "/capture-"),
              std::string::npos)
        << again.err();
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait(5000), 0) << again.err();

    // The first run's capture went (two kept), the file that is not a capture stayed.
    const std::vector<std::string> names = captures_in(folder);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], foreign);
    EXPECT_EQ(read_file(folder / foreign), "notes, not a capture\n");
    const Json::Value ended = parse(last_line(folder / names[1]));
    EXPECT_EQ(ended["event"].asString(), "end");
    EXPECT_EQ(ended["next"].asString(), (folder / names[2]).string());
    const Json::Value header = parse(first_line(folder / names[2]));
    EXPECT_EQ(header["units"].size(), 2u);
    EXPECT_EQ(parse(last_line(folder / names[2]))["event"].asString(), "end");

    const Output keep_alone = run({"run", "--rounds", "1", "--capture-keep", "3"});
    EXPECT_EQ(keep_alone.status, 2);
    EXPECT_NE(keep_alone.err.find("--capture-keep: only with --capture FOLDER/"), std::string::npos)
        << keep_alone.err;
}

}  // namespace
