// glacio-host run around the happy path: a line someone else holds, a line
// that goes away and comes back (or does not), a reader that goes away,
// signals, and the exit status a script reads.
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The run's JSON objects of one kind: those that have `member` (and, if
// given, whose member equals `value`).
std::vector<Json::Value> objects(const std::string& out, const std::string& member,
                                 const std::string& value = "") {
    std::vector<Json::Value> found;
    for (const std::string& line : lines_of(out)) {
        const Json::Value v = parse(line);
        if (v.isMember(member) && (value.empty() || v[member].asString() == value))
            found.push_back(v);
    }
    return found;
}

Json::Value summary_of(const std::string& out) {
    const std::vector<Json::Value> s = objects(out, "summary");
    return s.empty() ? Json::Value() : s.back()["summary"];
}

void expect_requests_add_up(const Json::Value& s) {
    EXPECT_EQ(s["answered"].asUInt64() + s["unanswered"].asUInt64() + s["refused"].asUInt64() +
                  s["not_sent"].asUInt64(),
              s["requests"].asUInt64());
}

std::vector<std::string> run_on(const std::string& port, std::vector<std::string> extra) {
    std::vector<std::string> args =
        host_with({"run", "--json", "--interval", "100", "--timeout", "200", "--port", port});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A second run on a held port does not get it: it reports the line lost
// once and waits for it as for a lost line, its round slots missed.
TEST(RunLine, PortIsHeldByOneRunAtATime) {
    const PtySim sim("");
    Background first(run_on(sim.slave_path(), {"--rounds", "0"}));
    ASSERT_TRUE(first.wait_for_output("\"round\":2,", 10000)) << first.err();
    const Output second = run_program(run_on(sim.slave_path(), {"--rounds", "1"}));
    EXPECT_EQ(second.status, 1) << second.err;
    const std::vector<Json::Value> lost = objects(second.out, "event", "line_lost");
    ASSERT_EQ(lost.size(), 1u) << second.out;
    EXPECT_EQ(lost[0]["error"].asString(), "in use by another program");
    EXPECT_TRUE(objects(second.out, "round").empty()) << second.out;
    const Json::Value held = summary_of(second.out);
    EXPECT_EQ(held["missed"].asUInt(), 1u);
    EXPECT_EQ(held["requests"].asUInt(), 0u);
    EXPECT_TRUE(held["line_down"].asBool());
    // A simulator serving the same port is kept out alike.
    const Output sim_too = run_program(sim_with({"--port", sim.slave_path()}));
    EXPECT_EQ(sim_too.status, 2);
    EXPECT_NE(sim_too.err.find(sim.slave_path() + ": in use by another program"),
              std::string::npos)
        << sim_too.err;

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(5000), 0) << first.err();
    const std::string out = first.out();
    // Every round published but the one the signal cut short.
    for (const Json::Value& r : objects(out, "round"))
        EXPECT_NE(r["outcome"].asString(), "abandoned") << r["reason"].asString();
    const Json::Value s = summary_of(out);
    EXPECT_EQ(s["frames_refused"].asUInt64(), 0u);
    EXPECT_GE(s["published"].asUInt() + 1, s["rounds"].asUInt());
}

// The unit goes away (its simulator killed) and a new one appears on the
// same path: the loss is reported once with the system's text, the line
// reopened once, and polling carries on.
TEST(RunLine, LostLineIsReopenedAndCountedOnce) {
    const std::string link =
        ::testing::TempDir() + "glacio_e2e_" + std::to_string(getpid()) + "_line";
    std::error_code ec;
    fs::remove(link, ec);
    auto sim = std::make_unique<PtySim>("");
    fs::create_symlink(sim->slave_path(), link);
    Background run(run_on(link, {"--rounds", "0"}));
    ASSERT_TRUE(run.wait_for_output("\"round\":2,", 10000)) << run.err();

    // The link goes with the unit, so that the run cannot reopen the old
    // pseudo-terminal's number once another program has it.
    fs::remove(link);
    sim.reset();
    ASSERT_TRUE(run.wait_for_output("line_lost", 5000)) << run.out();
    sim = std::make_unique<PtySim>("");
    fs::create_symlink(sim->slave_path(), link);
    ASSERT_TRUE(run.wait_for_output("line_reopened", 10000)) << run.out();
    const std::size_t published_before = objects(run.out(), "published", "true").size();
    test_support::wait_until(
        [&] { return objects(run.out(), "published", "true").size() >= published_before + 2; },
        std::chrono::seconds(5), "two rounds published on the reopened line");
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(5000), 0) << run.err();
    fs::remove(link, ec);

    const std::string out = run.out();
    const std::vector<Json::Value> lost = objects(out, "event", "line_lost");
    ASSERT_EQ(lost.size(), 1u) << out;
    EXPECT_FALSE(lost[0]["error"].asString().empty());
    EXPECT_EQ(objects(out, "event", "line_reopened").size(), 1u);
    EXPECT_GE(objects(out, "published", "true").size(), published_before + 2) << out;
    const Json::Value s = summary_of(out);
    EXPECT_EQ(s["line_losses"].asUInt(), 1u);
    EXPECT_EQ(s["reopened"].asUInt(), 1u);
    EXPECT_FALSE(s["line_down"].asBool());
    expect_requests_add_up(s);
}

// A port that is not there at start (an adapter not plugged in yet) stops
// nothing: the other line is polled meanwhile, the late one is reported
// lost once, its slots missed, and it is polled once it appears.
TEST(RunLine, LatePortIsPickedUpWhileTheOtherLineIsPolled) {
    const std::string late =
        ::testing::TempDir() + "glacio_e2e_" + std::to_string(getpid()) + "_late";
    std::error_code ec;
    fs::remove(late, ec);
    const PtySim here("");
    const TempFile config("late_site.json",
                          R"({"lines": [{"port": ")" + here.slave_path() +
                              R"(", "units": [{"address": 1, "name": "here"}]},
                                     {"port": ")" + late +
                              R"(", "units": [{"address": 1, "name": "late"}]}]})");
    Background run(host_with({"run", "--json", "--interval", "100", "--timeout", "200",
                              "--config", config.path()}));
    ASSERT_TRUE(run.wait_for_output("line_lost", 5000)) << run.err();
    ASSERT_TRUE(run.wait_for_output("\"round\":5,", 5000)) << run.out() << run.err();
    auto there = std::make_unique<PtySim>("");
    fs::create_symlink(there->slave_path(), late);
    ASSERT_TRUE(run.wait_for_output("line_reopened", 10000)) << run.out();
    test_support::wait_until([&] { return !objects(run.out(), "event", "reestablished").empty(); },
                             std::chrono::seconds(5), "the late line's unit back from stale");
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(5000), 0) << run.err();
    fs::remove(late, ec);

    const std::string out = run.out();
    unsigned published_late = 0;
    for (const Json::Value& r : objects(out, "unit", "late"))
        published_late += r["published"].asBool() ? 1 : 0;
    EXPECT_GT(published_late, 0u);
    const std::vector<Json::Value> lost = objects(out, "event", "line_lost");
    ASSERT_EQ(lost.size(), 1u) << out;
    EXPECT_EQ(lost[0]["port"].asString(), late);
    EXPECT_EQ(lost[0]["error"].asString(), "cannot open: No such file or directory");
    EXPECT_EQ(objects(out, "event", "line_reopened").size(), 1u);
    // The unit on the late line went stale on its missed slots and came back.
    EXPECT_EQ(objects(out, "event", "stale").size(), 1u) << out;
    EXPECT_EQ(objects(out, "event", "reestablished").size(), 1u) << out;
    Json::Value here_summary, late_summary;
    for (const Json::Value& s : objects(out, "summary")) {
        if (s["summary"]["unit"].asString() == "here") here_summary = s["summary"];
        if (s["summary"]["unit"].asString() == "late") late_summary = s["summary"];
    }
    EXPECT_EQ(here_summary["missed"].asUInt(), 0u);
    EXPECT_EQ(here_summary["line_losses"].asUInt(), 0u);
    EXPECT_GE(late_summary["missed"].asUInt(), 3u);
    EXPECT_GE(late_summary["published"].asUInt(), 1u);
    EXPECT_EQ(late_summary["line_losses"].asUInt(), 1u);
    EXPECT_EQ(late_summary["reopened"].asUInt(), 1u);
    EXPECT_FALSE(late_summary["line_down"].asBool());
}

// With no pause between rounds and the line gone for good, the run neither
// spins nor pretends: a few reopening attempts, then a status that says so.
TEST(RunLine, LineThatStaysLostEndsTheRunWithStatusOne) {
    // Through a link that goes with the unit: a pseudo-terminal's number may
    // be given to another program's as soon as it is free.
    const std::string link =
        ::testing::TempDir() + "glacio_e2e_" + std::to_string(getpid()) + "_gone";
    std::error_code ec;
    fs::remove(link, ec);
    auto sim = std::make_unique<PtySim>("");
    fs::create_symlink(sim->slave_path(), link);
    Background run(run_on(link, {"--rounds", "0", "--interval", "0"}));
    ASSERT_TRUE(run.wait_for_output("\"round\":1,", 10000)) << run.err();
    fs::remove(link);
    sim.reset();
    ASSERT_TRUE(run.wait_for_output("line_lost", 5000)) << run.out();
    // Its unit goes stale on the slots missed between reopening attempts,
    // the first a second after the loss.
    test_support::wait_until([&] { return !objects(run.out(), "event", "stale").empty(); },
                             std::chrono::seconds(10), "the unit of the lost line to go stale");
    // Ctrl-C: the table's status (SIGTERM gives 4, StopSignalEndsALongWait...).
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(5000), 1) << run.err();
    const std::string out = run.out();
    EXPECT_LT(lines_of(out).size(), 200u) << "the run spun on a lost line";
    const Json::Value s = summary_of(out);
    EXPECT_TRUE(s["line_down"].asBool());
    EXPECT_EQ(s["line_losses"].asUInt(), 1u);
    EXPECT_GE(s["missed"].asUInt(), 1u);
    expect_requests_add_up(s);
}

// The first stop request ends even a wait of ten minutes, and the summary
// is still written. Nothing was published: Ctrl-C gives the table's 1, a
// service manager's SIGTERM 4, which the unit counts as a success.
TEST(RunLine, StopSignalEndsALongWaitWithTheSummary) {
    const TempFile silent("silent.json", R"({"faults": {"silence": {"after": 0, "requests": 1000000}}})");
    const PtySim sim(silent.path());
    for (const auto& [sig, status] : {std::pair{SIGTERM, 4}, std::pair{SIGINT, 1}}) {
        SCOPED_TRACE(sig);
        Background run(
            run_on(sim.slave_path(), {"--rounds", "0", "--timeout", "600000", "--verbose"}));
        // --verbose shows the request on standard error as it leaves.
        test_support::wait_until([&] { return run.err().find("  tx ") != std::string::npos; },
                                 std::chrono::seconds(5), "the first request to go out");
        run.signal(sig);
        EXPECT_EQ(run.wait(3000), status) << run.err();
        const Json::Value s = summary_of(run.out());
        ASSERT_TRUE(s.isObject()) << run.out();
        EXPECT_EQ(s["published"].asUInt(), 0u);
        expect_requests_add_up(s);
    }
}

// A reader that stops reading ends the run at once; an output that cannot
// be written is an error, not a success.
TEST(RunOutput, ClosedOrFullOutputEndsTheRun) {
    const PtySim sim("");
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const pid_t pid = spawn(run_on(sim.slave_path(), {"--rounds", "0"}),
                                [&](posix_spawn_file_actions_t& a) {
                                    posix_spawn_file_actions_adddup2(&a, p[1], STDOUT_FILENO);
                                    posix_spawn_file_actions_addopen(&a, STDERR_FILENO, "/dev/null",
                                                                     O_WRONLY, 0);
                                });
        ASSERT_GT(pid, 0);
        close(p[1]);
        // Like `head -1`: one line, then the reader goes away.
        char c = 0;
        while (read(p[0], &c, 1) == 1 && c != '\n') {
        }
        close(p[0]);
        int status = -1;
        if (!test_support::poll_until([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                                      std::chrono::seconds(5))) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "run went on polling with its reader gone";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 141) << status;
        }
    }
    const Output full =
        run_program(run_on(sim.slave_path(), {"--rounds", "1"}), {"", Stdout::Full});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("glacio-host run: standard output: No space left on device"),
              std::string::npos)
        << full.err;
    // The summary goes where it still can: standard error.
    EXPECT_NE(full.err.find("{\"summary\":{"), std::string::npos) << full.err;
}

// Standard output closed from the start: the requests still go to the line
// and nowhere else.
TEST(RunOutput, ClosedStandardOutputAtStartIsNotTheLine) {
    const PtySim sim("");
    const Output o = run_program(run_on(sim.slave_path(), {"--rounds", "1", "--verbose"}),
                                 {"", Stdout::Closed});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("  tx ~210160420000FDB0"), std::string::npos) << o.err;
}

// --quiet leaves the summary alone on standard output; --log keeps every
// line in a file, appended run after run.
TEST(RunOutput, QuietWithALogFile) {
    const PtySim sim("");
    const TempFile log("run.log", "");
    std::error_code ec;
    fs::remove(log.path(), ec);
    for (int i = 0; i < 2; ++i) {
        const Output o = run_program(host_with({"run", "--quiet", "--rounds", "2", "--interval",
                                                "50", "--log", log.path(), "--port",
                                                sim.slave_path()}));
        EXPECT_EQ(o.status, 0) << o.err;
        const std::vector<std::string> lines = lines_of(o.out);
        ASSERT_EQ(lines.size(), 1u) << o.out;
        EXPECT_NE(lines[0].find("  summary: 2 rounds"), std::string::npos) << lines[0];
    }
    std::ifstream in(log.path());
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> lines = lines_of(logged);
    ASSERT_EQ(lines.size(), 6u) << logged;
    EXPECT_NE(lines[0].find("  round 1  published"), std::string::npos) << lines[0];
    EXPECT_NE(lines[5].find("  summary: 2 rounds"), std::string::npos) << lines[5];
}

TEST(RunOutput, ListControlsNamesTheCodesAndTheRange) {
    const Output o = run_program(host_with({"run", "--list-controls"}));
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* text :
         {"  100  sends request 45 with data 10", "  102  sends request 45",
          "  106  sends request 49 with data 82 and the set-point VALUE from "
          "-3276 to 3276",
          "  101  reads the status of the most recent command, whatever its code",
          "  107  reads the status of the most recent command", "3 failed"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
}

struct ExitCase {
    const char* name;
    const char* scenario;  // "" for the healthy unit
    std::vector<std::string> args;
    int status;
};

const ExitCase kExitCases[] = {
    {"a round published", "", {"--rounds", "2"}, 0},
    {"nothing published", R"({"faults": {"silence": {"after": 0, "requests": 1000}}})",
     {"--rounds", "2"}, 1},
    {"ends with the unit stale", R"({"faults": {"silence": {"after": 5, "requests": 1000}}})",
     {"--rounds", "4"}, 1},
    {"control refused by the unit", R"({"control": {"accept": false}})",
     {"--rounds", "1", "--control", "100"}, 3},
    {"control never answered", R"({"faults": {"silence": {"after": 5, "requests": 1}}})",
     {"--rounds", "2", "--control", "106:25"}, 3},
    {"control carried out", "", {"--rounds", "1", "--control", "102"}, 0},
    {"bad address", "", {"--rounds", "1", "--address", "0"}, 2},
};

TEST(RunExitStatus, FollowsTheTable) {
    for (const ExitCase& c : kExitCases) {
        SCOPED_TRACE(c.name);
        const TempFile scenario("exit_scenario.json", *c.scenario ? c.scenario : "{}");
        const PtySim sim(*c.scenario ? scenario.path() : "");
        const Output o = run_program(run_on(sim.slave_path(), c.args));
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
    }
}

}  // namespace
