// Several units on one line and several lines at once, as a controller
// polls a site: each unit with its own device, state and counters.
#include "tests/support/programs.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;

struct UnitLog {
    std::vector<Json::Value> rounds;
    Json::Value summary;
    unsigned published() const {
        unsigned n = 0;
        for (const Json::Value& r : rounds) n += r["published"].asBool() ? 1 : 0;
        return n;
    }
};

// The run's JSON by unit (its `unit` member as text), and the total summary.
struct SiteLog {
    std::map<std::string, UnitLog> units;
    Json::Value total;
};

SiteLog by_unit(const Output& o) {
    SiteLog log;
    for (const std::string& line : lines_of(o.out)) {
        const Json::Value v = parse(line);
        if (v.isMember("summary")) {
            const Json::Value& s = v["summary"];
            if (s.isMember("unit"))
                log.units[s["unit"].asString()].summary = s;
            else
                log.total = s;
        } else if (v.isMember("round")) {
            EXPECT_TRUE(v.isMember("unit")) << line;
            log.units[v["unit"].asString()].rounds.push_back(v);
        }
    }
    return log;
}

TEST(RunUnits, UnitsOnOneLineArePolledInTurnEachWithItsOwnState) {
    // The simulator answers 1 and 2; 3 is silent, as a unit that is not
    // there. Unit 2 refuses every request.
    const TempFile scenario("units.json",
                            R"({"units": {"2": {"faults": {"error": {"every": 1, "code": 6}}}}})");
    const PtySim sim({"--address", "1,2"}, scenario.path());
    const Output o = run_program(host_with({"run", "--json", "--rounds", "3", "--interval", "100",
                                            "--timeout", "150", "--port", sim.slave_path(),
                                            "--address", "1,2,3", "--control", "1:102"}));
    EXPECT_EQ(o.status, 1) << o.err;  // units 2 and 3 published nothing
    const SiteLog log = by_unit(o);
    ASSERT_EQ(log.units.size(), 3u) << o.out;
    const UnitLog& one = log.units.at("1");
    const UnitLog& two = log.units.at("2");
    const UnitLog& three = log.units.at("3");
    EXPECT_EQ(one.published(), 3u);
    ASSERT_EQ(two.rounds.size(), 3u);
    EXPECT_EQ(two.published(), 0u);
    EXPECT_EQ(two.rounds[0]["reason"].asString(),
              "the unit answered return code 06 (refused: understood but not carried out)");
    ASSERT_EQ(three.rounds.size(), 3u);
    EXPECT_EQ(three.rounds[0]["reason"].asString(), "timeout");
    // Each unit's own counters; the total adds them up.
    EXPECT_EQ(one.summary["requests"].asUInt(), 16u);  // three rounds and the control
    EXPECT_EQ(one.summary["controls"].asUInt(), 1u);
    EXPECT_EQ(one.summary["controls_failed"].asUInt(), 0u);
    EXPECT_TRUE(three.summary["stale"].asBool());
    EXPECT_FALSE(one.summary["stale"].asBool());
    EXPECT_EQ(three.summary["unanswered"].asUInt(), 3u);
    EXPECT_EQ(log.total["units"].asUInt(), 3u);
    EXPECT_EQ(log.total["requests"].asUInt(), one.summary["requests"].asUInt() +
                                                  two.summary["requests"].asUInt() +
                                                  three.summary["requests"].asUInt());
    EXPECT_EQ(log.total["published"].asUInt(), 3u);
}

// Two lines, each its own simulator and thread: both are polled at once,
// named as the configuration names them.
TEST(RunUnits, TwoLinesAtOnce) {
    if (GLACIO_CROSS_BUILD)
        GTEST_SKIP() << "the emulator cannot start the simulators that run starts";
    const TempFile config("site.json", R"({"lines": [
        {"units": [{"address": 1, "name": "hall"}]},
        {"units": [{"address": 1, "name": "store", "interval": 200}]}
    ]})");
    const Output o = run_program(host_with({"run", "--json", "--rounds", "4", "--interval", "200",
                                            "--config", config.path()}));
    EXPECT_EQ(o.status, 0) << o.err;
    const SiteLog log = by_unit(o);
    ASSERT_EQ(log.units.size(), 2u) << o.out;
    EXPECT_EQ(log.units.at("hall").published(), 4u);
    EXPECT_EQ(log.units.at("store").published(), 4u);
    EXPECT_EQ(log.total["published"].asUInt(), 8u);
    // The lines' rounds interleave: neither line waited for the other.
    const auto first = [&](const char* unit) { return log.units.at(unit).rounds.front()["time"].asString(); };
    const auto last = [&](const char* unit) { return log.units.at(unit).rounds.back()["time"].asString(); };
    EXPECT_LT(first("store"), last("hall"));
    EXPECT_LT(first("hall"), last("store"));
}

TEST(RunUnits, AddressOutsideTheRangeIsRefusedByName) {
    const TempFile bad_config("bad_site.json",
                              R"({"lines": [{"units": [{"address": 255}]}]})");
    const TempFile twice("port_twice.json", R"({"lines": [
        {"port": "/dev/ttyS0", "units": [{"address": 1}]},
        {"port": "/dev/ttyS0", "units": [{"address": 2}]}]})");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--address", "0"}, "--address: \"0\" is not a unit address from 1 to 254"},
        {{"--address", "1,255"}, "--address: \"255\" is not a unit address from 1 to 254"},
        {{"--address", "2,2"}, "--address: 2 is given twice"},
        {{"--config", bad_config.path()}, "lines[0].units[0].address: expected a whole number from 1 to 254"},
        // Never held by both lines, so never waited for.
        {{"--config", twice.path()}, "lines[1].port: /dev/ttyS0 is the port of lines[0] too"},
        {{"--address", "1,2", "--control", "106:25"}, "name the unit first"},
        {{"--address", "1,2", "--control", "3:100"}, "no unit 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = host_with({"run", "--rounds", "1"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run_program(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
}

}  // namespace
