// What glacio-host run takes from its command line and configuration, as a
// user writes it: UNIT: for the one unit, a port listed twice, a settings
// file that is not there, the line speed of a simulated line, and --help.
#include "tests/support/programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

struct Given {
    const char* name;
    std::string config;             // hall.json; none when empty
    std::vector<std::string> args;  // after "run --json --rounds 1 --interval 0"
    int status;
    std::string err;  // in standard error's one line, for a refusal
};

void PrintTo(const Given& c, std::ostream* os) { *os << c.name; }

class RunGiven : public ToolTest, public ::testing::WithParamInterface<Given> {};

TEST_P(RunGiven, IsTakenOrRefusedByName) {
    if (GLACIO_CROSS_BUILD) GTEST_SKIP() << "the emulator cannot start the simulator that run starts";
    const Given& c = GetParam();
    std::vector<std::string> args{"run", "--json", "--rounds", "1", "--interval", "0"};
    if (!c.config.empty()) {
        write_file(path("hall.json"), c.config);
        args.insert(args.end(), {"--config", path("hall.json").string()});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Output o = run(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 2) {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        return;
    }
    std::size_t controls = 0;
    for (const std::string& line : lines_of(o.out)) controls += parse(line).isMember("control");
    EXPECT_EQ(controls, 1u) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunGiven,
    ::testing::Values(
        // With one unit, UNIT: may still be given, by address or name; its
        // address may be a code, as 106 in 106:25.
        Given{"OneUnitByAddress", "", {"--control", "1:100"}, 0, ""},
        Given{"OneUnitByName", R"({"lines": [{"units": [{"address": 7, "name": "hall"}]}]})",
              {"--control", "hall:106:25"}, 0, ""},
        Given{"OneUnitWhoseAddressIsACode", "", {"--address", "106", "--control", "106:25"}, 0,
              ""},
        Given{"OneUnitAndAnotherUnit", "", {"--control", "2:100"}, 2,
              "--control 2:100: the code must be one that sends a command"},
        Given{"PortListedTwice",
              R"({"lines": [{"port": "/dev/ttyGLACIO9", "units": [{"address": 1}]},
                            {"port": "/dev/../dev/ttyGLACIO9", "units": [{"address": 2}]}]})",
              {}, 2,
              "hall.json: lines[1].port: /dev/../dev/ttyGLACIO9 is the port of lines[0] too; "
              "list a port once"},
        Given{"SettingsFileMissing",
              R"({"lines": [{"units": [{"address": 1}, {"address": 2, "settings": "store.json"}]}]})",
              {}, 2, "hall.json: lines[0].units[1].settings: "},
        Given{"ScenarioMissing", R"({"lines": [{"scenario": "bench.json", "units": [{"address": 1}]}]})",
              {}, 2, "hall.json: lines[0].scenario: "}),
    [](const ::testing::TestParamInfo<Given>& info) { return std::string(info.param.name); });

// The line speed of a simulated line reaches the simulator, which takes each
// byte's time at it: a round of 260 bytes cannot take less than 270 ms at
// 9600 baud (it takes about 135 ms at the default 19200).
TEST_F(ToolTest, ASimulatedLineRunsAtItsBaud) {
    if (GLACIO_CROSS_BUILD) GTEST_SKIP() << "the emulator cannot start the simulator that run starts";
    write_file(path("hall.json"), R"({"lines": [{"baud": 9600, "units": [{"address": 1}]}]})");
    const Output o = run({"run", "--json", "--rounds", "2", "--interval", "0", "--config",
                          path("hall.json").string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(", 9600 baud 8N1"), std::string::npos) << o.err;
    std::size_t rounds = 0;
    for (const std::string& line : lines_of(o.out)) {
        const Json::Value v = parse(line);
        if (!v.isMember("round")) continue;
        ++rounds;
        EXPECT_GE(v["ms"].asUInt(), 260u) << line;
    }
    EXPECT_EQ(rounds, 2u) << o.out;
}

// Every value an option takes is named for what it is, never TEXT.
TEST_F(ToolTest, HelpNamesWhatEachOptionTakes) {
    for (const char* command : {"run", "history", "plot", "decode", "replay", "rerun", "export"}) {
        const Output o = run({command, "--help"});
        EXPECT_EQ(o.status, 0) << command;
        EXPECT_EQ(o.out.find(" TEXT"), std::string::npos) << command << ":\n" << o.out;
    }
    const Output r = run({"run", "--help"});
    for (const char* shown : {"--rounds N=0", "--interval MS=1000", "--config FILE", "--baud N"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    const Output sim = run_sim({"--help"});
    EXPECT_EQ(sim.out.find(" TEXT"), std::string::npos) << sim.out;
    EXPECT_NE(sim.out.find("--baud N"), std::string::npos) << sim.out;
}

}  // namespace
}  // namespace e2e
