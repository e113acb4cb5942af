// run --agentx against Debian's real snmpd as master agent (AgentX on a
// socket in a temporary folder, SNMP on a free UDP port of 127.0.0.1) and
// snmptrapd as the sink of its notifications: the walk, the alarm and its
// notification, the master going away and coming back, a stale unit; and
// the walk and notifications checked against the shipped MIB.
#include "tests/support/listening_run.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

namespace e2e {
namespace {

const std::string kRoot = ".1.3.6.1.4.1.32473";

// The agents are asked through programs: a look every 100 ms.
template <typename Check>
bool wait_until(int ms, Check&& check) {
    return test_support::poll_until(check, std::chrono::milliseconds(ms),
                                    std::chrono::milliseconds(100));
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// snmpd as master agent and snmptrapd taking what it sends, in a folder of
// their own; both stopped and the folder removed with the object.
class Station : public ToolTest {
protected:
    void SetUp() override {
        if (!have_program("snmpd") || !have_program("snmptrapd") || !have_program("snmpwalk"))
            GTEST_SKIP() << "no snmpd, snmptrapd or snmpwalk (Debian packages snmpd, snmptrapd, "
                            "snmp; scripts/deps.sh installs them)";
        fs::create_directories(path("snmpd"));
        fs::create_directories(path("snmptrapd"));
        socket_ = path("agentx").string();
        port_ = free_port(SOCK_DGRAM);
        trap_port_ = free_port(SOCK_DGRAM);
        write_file(path("snmpd.conf"), "master agentx\nagentXSocket " + socket_ +
                                           "\nagentXPerms 0600 0700\nagentaddress udp:127.0.0.1:" +
                                           std::to_string(port_) +
                                           "\nrocommunity public 127.0.0.1\ntrap2sink 127.0.0.1:" +
                                           std::to_string(trap_port_) + " public\n");
        write_file(path("snmptrapd.conf"), "disableAuthorization yes\n");
        traps_ = std::make_unique<Background>(std::vector<std::string>{
            "env", "SNMP_PERSISTENT_DIR=" + path("snmptrapd").string(), "snmptrapd", "-f", "-Lo", "-C",
            "-c", path("snmptrapd.conf").string(), "-X", "-On",
            "udp:127.0.0.1:" + std::to_string(trap_port_)});
        start_master();
    }
    void TearDown() override {
        run_.reset();
        stop_master();
        if (traps_) {
            traps_->signal(SIGTERM);
            traps_->wait(5000);
        }
    }

    void start_master() {
        master_ = std::make_unique<Background>(std::vector<std::string>{
            "env", "SNMP_PERSISTENT_DIR=" + path("snmpd").string(), "snmpd", "-f", "-Lo", "-C", "-c",
            path("snmpd.conf").string()});
        ASSERT_TRUE(wait_until(10000, [&] { return fs::exists(socket_) && !get("1.3.6.1.2.1.1.3.0").empty(); }))
            << "snmpd did not start: " << master_->out() << master_->err();
    }
    void stop_master() {
        if (!master_) return;
        master_->signal(SIGTERM);
        if (master_->wait(5000) < 0) master_->signal(SIGKILL);
        master_->wait(2000);
        master_.reset();
    }

    // glacio-host run against the simulator playing `scenario`, a subagent of the master.
    void start_run(const std::string& scenario, std::vector<std::string> extra = {}) {
        write_file(path("scenario.json"), scenario);
        std::vector<std::string> cmd = host_with({"run", "--scenario", path("scenario.json").string(),
                                                  "--interval", "100", "--timeout", "200",
                                                  "--agentx", socket_});
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        run_ = std::make_unique<Background>(cmd);
    }

    std::string tool(const std::string& program, const std::string& oid) const {
        const Output o = run_program({program, "-v2c", "-c", "public", "-On", "-t", "1", "-r", "1",
                                      "127.0.0.1:" + std::to_string(port_), oid});
        return o.status == 0 ? o.out : "";
    }
    std::string walk() const { return tool("snmpwalk", kRoot); }
    std::string get(const std::string& oid) const { return tool("snmpget", oid); }

    bool walk_holds(const std::string& line, int ms) const {
        return wait_until(ms, [&] { return ("\n" + walk()).find("\n" + line + "\n") != std::string::npos; });
    }

    std::string socket_;
    int port_ = 0, trap_port_ = 0;
    std::unique_ptr<Background> master_, traps_, run_;
};

const std::string kAlarmScenario =
    R"({"readings": {"analog_42": [23.5, 40.0, 18.0]}, "alarms": ["glacio8000_7"]})";
// glacio8000_7 is row 7 of the alarm table; unit 1.
const std::string kReading = kRoot + ".1.2.1.4.1.1 = INTEGER: 235";
const std::string kAlarmActive = kRoot + ".1.3.1.5.1.7 = INTEGER: 1";
const std::string kAlarmLabel = kRoot + ".1.3.1.3.1.7 = STRING: \"filter maintenance due\"";

TEST_F(Station, WalkHoldsReadingsAndAlarmAndTheNotificationReachesTheSink) {
    start_run(kAlarmScenario);
    ASSERT_TRUE(walk_holds(kReading, 15000)) << walk() << run_->err();
    const std::string w = walk();
    EXPECT_NE(w.find(kAlarmActive + "\n"), std::string::npos) << w;
    EXPECT_NE(w.find(kAlarmLabel + "\n"), std::string::npos) << w;
    EXPECT_NE(w.find(kRoot + ".1.1.1.4.1 = INTEGER: 1\n"), std::string::npos) << "unit up\n" << w;
    EXPECT_NE(w.find(kRoot + ".1.2.1.2.1.1 = STRING: \"analog_42\"\n"), std::string::npos) << w;
    // Without fields a reading has neither name nor unit.
    EXPECT_NE(w.find(kRoot + ".1.2.1.5.1.1 = \"\"\n"), std::string::npos) << w;
    EXPECT_NE(w.find(kRoot + ".1.2.1.6.1.1 = \"\"\n"), std::string::npos) << w;

    // The notification went through the master to snmptrapd.
    ASSERT_TRUE(wait_until(10000, [&] { return traps_->out().find("filter maintenance due") != std::string::npos; }))
        << traps_->out();
    const std::string t = traps_->out();
    EXPECT_NE(t.find(kRoot + ".0.1"), std::string::npos) << t;
    EXPECT_NE(t.find(kRoot + ".2.3.0 = STRING: \"glacio8000_7\""), std::string::npos) << t;
    EXPECT_NE(t.find(kRoot + ".2.1.0 = INTEGER: 1"), std::string::npos) << t;
    EXPECT_EQ(count_of(run_->err(), "AgentX subagent of the master agent at " + socket_), 1u)
        << run_->err();

    // The module and the agent agree, object by object.
    if (!fs::exists(GLACIO_MIB_PARSER)) GTEST_SKIP() << "no MIB parser installed (npm)";
    write_file(path("walk.txt"), w);
    write_file(path("traps.txt"), t);
    const Output check = run_program({"env", std::string("NODE_PATH=") + GLACIO_MIB_PARSER, "node",
                                      GLACIO_MIB_CHECK, GLACIO_SNMP_MIB, path("walk.txt").string(),
                                      path("traps.txt").string()});
    EXPECT_EQ(check.status, 0) << check.err;
}

// The site's fields: names and units in their columns (a unit outside
// ASCII shown in hex by a tool without the module), values scaled.
TEST_F(Station, ReadingsNamedInTheirUnitsAndScaledAsTheSitesFieldsSay) {
    write_file(path("fields.json"), R"({"analog_42[0]": {"name": "return air", "unit": "°C"},
        "analog_42[1]": {"name": "supply pressure", "unit": "bar", "scale": 0.1}})");
    start_run(kAlarmScenario, {"--fields", path("fields.json").string()});
    ASSERT_TRUE(walk_holds(kRoot + ".1.2.1.5.1.1 = STRING: \"return air\"", 15000)) << walk() << run_->err();
    const std::string w = walk();
    for (const std::string& line :
         {kReading, kRoot + ".1.2.1.6.1.1 = Hex-STRING: C2 B0 43 ",
          kRoot + ".1.2.1.4.1.2 = INTEGER: 40", kRoot + ".1.2.1.7.1.2 = INTEGER: 400",
          kRoot + ".1.2.1.8.1.2 = STRING: \"4.0\"",
          kRoot + ".1.2.1.5.1.2 = STRING: \"supply pressure\"",
          kRoot + ".1.2.1.6.1.2 = STRING: \"bar\"", kRoot + ".1.2.1.4.1.3 = INTEGER: 180",
          kRoot + ".1.2.1.5.1.3 = \"\"", kRoot + ".1.2.1.2.1.2 = STRING: \"analog_42\""})
        EXPECT_NE(("\n" + w).find("\n" + line + "\n"), std::string::npos) << line << "\n" << w;

    if (!fs::exists(GLACIO_MIB_PARSER)) GTEST_SKIP() << "no MIB parser installed (npm)";
    write_file(path("walk.txt"), w);
    const Output check = run_program({"env", std::string("NODE_PATH=") + GLACIO_MIB_PARSER, "node",
                                      GLACIO_MIB_CHECK, GLACIO_SNMP_MIB, path("walk.txt").string()});
    EXPECT_EQ(check.status, 0) << check.err;
}

// SIGHUP with a new configuration: the rows of a unit added appear, and
// those of a unit taken out are gone, while the master serves throughout.
TEST_F(Station, AReloadAddsAndTakesOutTheRowsOfItsUnits) {
    write_file(path("scenario.json"), kAlarmScenario);
    const PtySim sim({"--address", "1,2"}, path("scenario.json").string());
    const auto config = [&](const std::string& units) {
        write_file(path("site.json"), R"({"lines": [{"port": ")" + sim.slave_path() +
                                          R"(", "units": [)" + units + "]}]}");
    };
    config(R"({"address": 1})");
    run_ = std::make_unique<Background>(host_with({"run", "--config", path("site.json").string(),
                                                   "--interval", "100", "--timeout", "200",
                                                   "--agentx", socket_}));
    const std::string up1 = kRoot + ".1.1.1.4.1 = INTEGER: 1", up2 = kRoot + ".1.1.1.4.2 = INTEGER: 1";
    ASSERT_TRUE(walk_holds(up1, 15000)) << walk() << run_->err();
    EXPECT_EQ(walk().find(kRoot + ".1.1.1.4.2 "), std::string::npos);

    config(R"({"address": 1}, {"address": 2})");
    run_->signal(SIGHUP);
    ASSERT_TRUE(walk_holds(up2, 15000)) << walk() << run_->err();
    std::string w = walk();
    EXPECT_NE(w.find(kRoot + ".1.2.1.4.2.1 = INTEGER: 235\n"), std::string::npos) << w;
    EXPECT_NE(w.find(kRoot + ".1.3.1.5.2.7 = INTEGER: 1\n"), std::string::npos) << w;
    EXPECT_NE(w.find(up1 + "\n"), std::string::npos) << "unit 1 kept\n" << w;

    config(R"({"address": 2})");
    run_->signal(SIGHUP);
    ASSERT_TRUE(wait_until(15000, [&] { return run_->err().find("removed unit 1 on") != std::string::npos; }))
        << run_->err();
    ASSERT_TRUE(walk_holds(up2, 5000)) << walk() << run_->err();
    w = walk();
    for (const char* table : {".1.1.1.", ".1.2.1.", ".1.3.1."})
        for (int column = 2; column <= 8; ++column) {
            const std::string row = kRoot + table + std::to_string(column) + ".1";
            EXPECT_EQ(w.find(row + " "), std::string::npos) << row << "\n" << w;
            EXPECT_EQ(w.find(row + "."), std::string::npos) << row << "\n" << w;
        }
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(10000), 0) << run_->err();
}

// A unit at the factory address on each of two lines: two rows, numbered
// in the configuration's order, each with its address and its line.
TEST_F(Station, TwoLinesWithAUnitAtOneAddressEachAreTwoRows) {
    write_file(path("scenario.json"), kAlarmScenario);
    const PtySim left({"--address", "1"}, path("scenario.json").string());
    const PtySim right({"--address", "1"}, path("scenario.json").string());
    write_file(path("site.json"), R"({"lines": [{"port": ")" + left.slave_path() +
                                      R"(", "units": [{"address": 1}]}, {"port": ")" +
                                      right.slave_path() +
                                      R"(", "units": [{"address": 1, "name": "roof"}]}]})");
    run_ = std::make_unique<Background>(
        host_with({"run", "--config", path("site.json").string(), "--interval", "100", "--timeout",
                   "200", "--agentx", socket_}));
    ASSERT_TRUE(walk_holds(kRoot + ".1.1.1.4.2 = INTEGER: 1", 15000)) << walk() << run_->err();
    const std::string w = walk();
    for (const std::string& line :
         {kRoot + ".1.1.1.9.1 = INTEGER: 1", kRoot + ".1.1.1.9.2 = INTEGER: 1",
          kRoot + ".1.1.1.3.1 = STRING: \"" + left.slave_path() + "\"",
          kRoot + ".1.1.1.3.2 = STRING: \"" + right.slave_path() + "\"",
          kRoot + ".1.1.1.2.2 = STRING: \"roof\"", kRoot + ".1.2.1.4.2.1 = INTEGER: 235"})
        EXPECT_NE(("\n" + w).find("\n" + line + "\n"), std::string::npos) << line << "\n" << w;
    // Each unit's alarm is said of it, with its number and its line.
    ASSERT_TRUE(wait_until(10000, [&] {
        return count_of(traps_->out(), "filter maintenance due") >= 2;
    })) << traps_->out();
    const std::string t = traps_->out();
    EXPECT_NE(t.find(kRoot + ".2.5.0 = Gauge32: 2"), std::string::npos) << t;
    EXPECT_NE(t.find(kRoot + ".2.6.0 = STRING: \"" + right.slave_path() + "\""), std::string::npos)
        << t;
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(10000), 0) << run_->err();

    if (!fs::exists(GLACIO_MIB_PARSER)) GTEST_SKIP() << "no MIB parser installed (npm)";
    write_file(path("walk.txt"), w);
    write_file(path("traps.txt"), t);
    const Output check =
        run_program({"env", std::string("NODE_PATH=") + GLACIO_MIB_PARSER, "node", GLACIO_MIB_CHECK,
                     GLACIO_SNMP_MIB, path("walk.txt").string(), path("traps.txt").string()});
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(Station, MasterStoppedAndStartedAgainPollingGoesOnAndTheSubtreeComesBack) {
    start_run(kAlarmScenario, {"--listen", "0"});
    ASSERT_TRUE(walk_holds(kReading, 15000)) << walk() << run_->err();
    // The session's state is on /metrics.
    const int http = serving_port(*run_);
    const auto session_is = [&](const char* value) {
        return metric_is(http, "glacio_agentx_connected", value);
    };
    EXPECT_TRUE(wait_until(5000, [&] { return session_is("1"); }));

    stop_master();
    ASSERT_TRUE(wait_until(5000, [&] { return run_->err().find("AgentX: lost the master agent") != std::string::npos; }))
        << run_->err();
    EXPECT_TRUE(session_is("0"));
    // Rounds go on while no master listens.
    const std::size_t before = count_of(run_->out(), "\n");
    EXPECT_TRUE(wait_until(5000, [&] { return count_of(run_->out(), "\n") >= before + 10; }))
        << run_->out().substr(0, 2000);

    start_master();
    EXPECT_TRUE(walk_holds(kReading, 20000)) << walk() << run_->err();
    EXPECT_NE(run_->err().find("AgentX: registered again with the master agent"), std::string::npos)
        << run_->err();
    EXPECT_TRUE(wait_until(5000, [&] { return session_is("1"); }));
    // A stop closes the session and ends the run as any other.
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(10000), 0) << run_->err();
}

TEST_F(Station, AUnitThatWentStaleShowsSoAndKeepsItsLastReadings) {
    // Ten rounds answered, then silence.
    start_run(R"({"readings": {"analog_42": [23.5, 40.0, 18.0]},
                  "faults": {"silence": {"after": 50, "requests": 1000000}}})");
    const std::string state = kRoot + ".1.1.1.4.1";
    EXPECT_TRUE(wait_until(20000, [&] { return get(state).find("INTEGER: 2") != std::string::npos; }))
        << get(state) << run_->err();
    EXPECT_NE(get(kRoot + ".1.2.1.4.1.1").find("INTEGER: 235"), std::string::npos);
    EXPECT_TRUE(wait_until(10000, [&] { return traps_->out().find("\"unit stale\"") != std::string::npos; }))
        << traps_->out();
    EXPECT_NE(traps_->out().find(kRoot + ".0.3"), std::string::npos) << traps_->out();
}

class AgentxRun : public ToolTest {};

TEST_F(AgentxRun, NoMasterIsOneLineAndPollingGoesOn) {
    const std::string sock = path("none").string();
    const Output o = run({"run", "--rounds", "3", "--interval", "50", "--agentx", sock});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_of(o.err, "--agentx: cannot reach the master agent at " + sock +
                                  " (No such file or directory); polling goes on"),
              1u)
        << o.err;
    EXPECT_EQ(count_of(o.out, "\n"), 4u) << "three rounds and the summary\n" << o.out;
}

TEST_F(AgentxRun, UnusableValuesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--agentx", "relative/sock"}, "\"relative/sock\" is neither the absolute path of a Unix socket nor tcp:HOST:PORT"},
        {{"--agentx", "tcp:localhost:0"}, "is not tcp:HOST:PORT with a port from 1 to 65535"},
        {{"--agentx", "tcp:localhost"}, "is not tcp:HOST:PORT"},
        {{"--agentx", "/" + std::string(150, 'a')}, "the socket path is longer than a Unix socket's"},
        {{"--agentx", "/tmp/a", "--agentx-enterprise", "0"}, "--agentx-enterprise: \"0\": the enterprise number cannot be 0"},
        {{"--agentx", "/tmp/a", "--agentx-enterprise", "1.x"}, "is not an enterprise number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"run", "--rounds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run(args);
        EXPECT_EQ(o.status, 2) << c.error;
        EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
        EXPECT_EQ(count_of(o.err, "\n"), 1u) << o.err;
    }
}

}  // namespace
}  // namespace e2e
