// glacio-host run --modbus as a program against glacio-sim, read and
// written by Debian's mbpoll and python3-pymodbus on 127.0.0.1: every kind
// of register, writes with and without --modbus-control, an unknown id, an
// illegal address, too many registers, a stale unit, a hundred clients
// coming and going while the unit is polled, and the refusals of the
// command line and the configuration.
#include "tests/support/listening_run.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <json/value.h>

#include <memory>

namespace e2e {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

const char kScenario[] =
    R"({"readings": {"analog_42": [23.5, 40.0, 18.0]}, "alarms": ["glacio8000_7"]})";

template <typename Pred>
bool wait_until(int ms, Pred&& pred) {
    return test_support::poll_until(pred, std::chrono::milliseconds(ms),
                                    std::chrono::milliseconds(50));
}

bool have_pymodbus() { return run_program({kPython, "-c", "import pymodbus.client"}).status == 0; }

class ModbusRun : public ToolTest {
protected:
    void SetUp() override {
        if (GLACIO_CROSS_BUILD)
            GTEST_SKIP() << "the emulator cannot start the simulators that run starts";
        if (!have_program("mbpoll") || !have_pymodbus())
            GTEST_SKIP() << "mbpoll or python3-pymodbus is not installed (scripts/deps.sh)";
    }
    void TearDown() override {
        if (run_) {
            run_->signal(SIGTERM);
            // A run whose unit is stale at its end ends with the status that says so.
            EXPECT_GE(run_->wait(10000), 0) << run_->err();
        }
    }

    // run against the simulator playing `scenario`, with --modbus 0.
    void start(const std::string& scenario, std::vector<std::string> extra = {}) {
        write_file(path("scenario.json"), scenario);
        std::vector<std::string> cmd =
            host_with({"run", "--interval", "100", "--timeout", "200", "--scenario",
                       path("scenario.json").string(), "--modbus", "0"});
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        run_ = std::make_unique<Background>(cmd);
        const std::string mark = "serving Modbus TCP at 127.0.0.1:";
        ASSERT_TRUE(wait_until(15000, [&] {
            const std::string err = run_->err();
            const std::size_t at = err.find(mark);
            if (at == std::string::npos || err.find(' ', at + mark.size()) == std::string::npos)
                return false;
            port_ = std::stoi(err.substr(at + mark.size()));
            return true;
        })) << run_->err();
        // The first round is in.
        ASSERT_TRUE(wait_until(
            10000,
            [&] {
                return mbpoll({"-t", "3", "-r", "1"}).out.find("[1]: \t1") != std::string::npos;
            }))
            << mbpoll({"-t", "3", "-r", "1"}).out << run_->err();
    }

    // mbpoll once against the run, unit id 1 unless `args` names another;
    // it writes `values` when there are some.
    Output mbpoll(std::vector<std::string> args,
                  const std::vector<std::string>& values = {}) const {
        std::vector<std::string> cmd{"mbpoll", "-m", "tcp", "-p", std::to_string(port_),
                                     "-1",     "-o", "2"};
        if (std::find(args.begin(), args.end(), "-a") == args.end())
            args.insert(args.begin(), {"-a", "1"});
        cmd.insert(cmd.end(), args.begin(), args.end());
        cmd.push_back("127.0.0.1");
        cmd.insert(cmd.end(), values.begin(), values.end());
        return run_program(cmd);
    }

    // What a pymodbus script prints as JSON; `client` and `port` are there.
    Json::Value pymodbus(const std::string& script) const {
        const std::string head =
            "import json\nfrom pymodbus.client import ModbusTcpClient\nport = " +
            std::to_string(port_) +
            "\nclient = ModbusTcpClient('127.0.0.1', port=port, timeout=3)\nassert "
            "client.connect()\n"
            "def regs(r): return r.registers if not r.isError() else r.exception_code\n"
            "def bits(r, n): return [int(b) for b in r.bits[:n]] if not r.isError() else "
            "r.exception_code\n";
        const Output o = run_program({kPython, "-c", head + script});
        EXPECT_EQ(o.status, 0) << o.err;
        return parse(o.out);
    }
    // Input register `address` (from 0) of unit 1, read by pymodbus.
    int input_register(int address) const {
        return pymodbus("print(json.dumps(regs(client.read_input_registers(" +
                        std::to_string(address) + ", 1, slave=1))[0]))")
            .asInt();
    }

    std::unique_ptr<Background> run_;
    int port_ = 0;
};

TEST_F(ModbusRun, EveryKindOfRegisterIsReadByBothClients) {
    start(kScenario);
    // mbpoll counts references from 1: register 11 is address 10.
    const Output tenths = mbpoll({"-t", "3", "-r", "11", "-c", "3"});
    EXPECT_NE(tenths.out.find("[11]: \t235\n[12]: \t400\n[13]: \t180"), std::string::npos)
        << tenths.out;
    const Output floats = mbpoll({"-t", "3:float", "-B", "-r", "21", "-c", "2"});
    EXPECT_NE(floats.out.find("[21]: \t23.5\n[23]: \t40"), std::string::npos) << floats.out;
    const Output alarms = mbpoll({"-t", "1", "-r", "1", "-c", "24"});
    // The filter alarm is row 7 of the table, at level 4 (input 24).
    EXPECT_NE(alarms.out.find("[6]: \t0\n[7]: \t1\n[8]: \t0"), std::string::npos) << alarms.out;
    EXPECT_NE(alarms.out.find("[21]: \t0\n[22]: \t1\n[23]: \t0\n[24]: \t1"), std::string::npos)
        << alarms.out;

    const Json::Value v = pymodbus(R"(
print(json.dumps({"state": regs(client.read_input_registers(0, 10, slave=1)),
                  "inputs": bits(client.read_discrete_inputs(0, 24, slave=1), 24),
                  "unknown": regs(client.read_input_registers(0, 1, slave=9)),
                  "past": regs(client.read_input_registers(37, 2, slave=1)),
                  "too_many": regs(client.read_input_registers(0, 126, slave=1)),
                  "holding": regs(client.read_holding_registers(0, 1, slave=1)),
                  "coils": regs(client.read_coils(0, 2, slave=1))}))
)");
    EXPECT_EQ(v["state"][0].asInt(), 1) << "up";
    EXPECT_LE(v["state"][1].asInt(), 2) << "seconds since the last round";
    EXPECT_GE(v["state"][3].asInt(), 1) << "rounds published";
    EXPECT_EQ(v["state"][9].asInt(), 1) << "one alarm active";
    EXPECT_EQ(v["inputs"][6].asInt(), 1);
    EXPECT_EQ(v["unknown"].asInt(), 0x0B);
    EXPECT_EQ(v["past"].asInt(), 0x02);
    EXPECT_EQ(v["too_many"].asInt(), 0x03);
    EXPECT_EQ(v["holding"].asInt(), 0x01) << "no holding registers without --modbus-control";
    EXPECT_EQ(v["coils"].asInt(), 0x01);

    const Output unknown = mbpoll({"-a", "9", "-t", "3", "-r", "1"});
    EXPECT_NE(unknown.err.find("Target device failed to respond"), std::string::npos)
        << unknown.out << unknown.err;
    const Output past = mbpoll({"-t", "3", "-r", "39"});
    EXPECT_NE(past.err.find("Illegal data address"), std::string::npos) << past.out << past.err;
}

TEST_F(ModbusRun, WritesAreRefusedWithoutControl) {
    start(kScenario);
    const Output o = mbpoll({"-t", "4", "-r", "1"}, {"25"});
    EXPECT_NE(o.err.find("Illegal function"), std::string::npos) << o.out << o.err;
    EXPECT_EQ(run_->out().find("control 106"), std::string::npos);
}

TEST_F(ModbusRun, WritesWithControlAreCarriedOutAndReadBack) {
    start(kScenario, {"--modbus-control"});
    const Output o = mbpoll({"-t", "4", "-r", "1"}, {"25"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(wait_until(10000, [&] { return input_register(7) == 2; })) << "carried out\n"
                                                                           << run_->err();
    EXPECT_EQ(input_register(6), 106);
    EXPECT_EQ(input_register(8), 1) << "status ok";
    EXPECT_NE(run_->out().find("control 106:25  answered  status 1 ok"), std::string::npos)
        << run_->out();
    const Output back = mbpoll({"-t", "4", "-r", "1"});
    EXPECT_NE(back.out.find("[1]: \t25"), std::string::npos) << back.out;

    const Json::Value v = pymodbus(R"(
r = client.write_coil(1, True, slave=1)
print(json.dumps({"coil": 0 if not r.isError() else r.exception_code,
                  "range": client.write_register(0, 4000, slave=1).exception_code}))
)");
    EXPECT_EQ(v["coil"].asInt(), 0);
    EXPECT_EQ(v["range"].asInt(), 0x03) << "a set-point past 3276";
    EXPECT_TRUE(wait_until(10000, [&] {
        return run_->out().find("control 102  answered") != std::string::npos;
    })) << run_->out();
}

TEST_F(ModbusRun, AStaleUnitServesItsStateAndNoOldReadings) {
    start(R"({"readings": {"analog_42": [23.5, 40.0, 18.0]},
              "faults": {"silence": {"after": 30, "requests": 1000000}}})");
    ASSERT_TRUE(wait_until(20000, [&] { return input_register(0) == 2; })) << run_->err();
    const Output o = mbpoll({"-t", "3", "-r", "11", "-c", "1"});
    EXPECT_NE(o.out.find("[11]: \t32768 (-32768)"), std::string::npos) << o.out;
    const Output data = mbpoll({"-t", "1", "-r", "21"});
    EXPECT_NE(data.out.find("[21]: \t1"), std::string::npos) << "no current data\n" << data.out;
}

TEST_F(ModbusRun, AHundredClientsComeAndGoWhileTheUnitIsPolled) {
    start(kScenario);
    const int before = input_register(3);
    // Ten threads, ten clients each, each reading five times and leaving.
    const Json::Value v = pymodbus(R"(
import threading
results = []
def one():
    for _ in range(10):
        c = ModbusTcpClient('127.0.0.1', port=port, timeout=3)
        ok = c.connect()
        for _ in range(5):
            ok = ok and not c.read_input_registers(0, 38, slave=1).isError()
        c.close()
        results.append(ok)
threads = [threading.Thread(target=one) for _ in range(10)]
for t in threads: t.start()
for t in threads: t.join(60)
print(json.dumps({"clients": len(results), "ok": sum(results)}))
)");
    EXPECT_EQ(v["clients"].asInt(), 100);
    EXPECT_EQ(v["ok"].asInt(), 100);
    // The rounds went on: a few more published, none given up.
    EXPECT_TRUE(wait_until(5000, [&] { return input_register(3) >= before + 5; }));
    EXPECT_EQ(input_register(5), 0) << "no round abandoned";
}

// What the Modbus side did is on /metrics and in the page's overview.
TEST_F(ModbusRun, RequestsExceptionsAndClientsAreOnMetricsAndThePage) {
    start(kScenario, {"--listen", "0"});
    const int http = serving_port(*run_);
    ASSERT_EQ(mbpoll({"-a", "9", "-t", "3", "-r", "1"}).status != 0, true);  // 0x0B
    httplib::Client c("127.0.0.1", http);
    const auto metrics = c.Get("/metrics");
    ASSERT_TRUE(metrics) << run_->err();
    const std::string& m = metrics->body;
    EXPECT_NE(m.find("# TYPE glacio_modbus_requests_total counter"), std::string::npos) << m;
    EXPECT_NE(m.find("glacio_modbus_exceptions_total{code=\"0x0B\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("glacio_modbus_exceptions_total{code=\"0x02\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("glacio_modbus_clients 0\n"), std::string::npos) << m;
    const auto status = c.Get("/api/status");
    ASSERT_TRUE(status);
    const Json::Value sinks = parse(status->body)["sinks"];
    ASSERT_EQ(sinks.size(), 1u) << status->body;
    EXPECT_EQ(sinks[0].asString().rfind(
                  "Modbus TCP at 127.0.0.1:" + std::to_string(port_) + ": 0 clients, ", 0),
              0u)
        << sinks[0].asString();
    EXPECT_NE(sinks[0].asString().find(" 1 exceptions"), std::string::npos) << sinks[0].asString();
}

class ModbusRefusals : public ToolTest {};

TEST_F(ModbusRefusals, UnusableOptionsAreOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--modbus-control"},
         "--modbus-control: only with --modbus (or \"modbus\" in the configuration)"},
        {{"--modbus", "x:y"}, "--modbus x:y: the port must be a number from 0 to 65535"},
        {{"--modbus", "0", "--modbus-max-clients", "0"},
         "--modbus-max-clients: 0 is not from 1 to 1000"},
        {{"--modbus", "0", "--address", "250"},
         "unit 250 (lines[0], address 250) has no Modbus unit id from 1 to 247"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"run", "--rounds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Output o = run(args);
        EXPECT_EQ(o.status, 2) << c.error << o.err;
        EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

TEST_F(ModbusRefusals, TwoUnitsWithOneIdAreRefusedNamingBoth) {
    write_file(path("site.json"), R"({"lines": [{"units": [{"address": 1, "name": "hall"}]},
                                              {"units": [{"address": 1, "name": "store"}]}],
                                    "modbus": {"listen": "0"}})");
    const Output o = run({"run", "--rounds", "1", "--config", path("site.json").string()});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(
        o.err.find(
            "--modbus: unit hall (lines[0], address 1) and unit store (lines[1], address 1) both "
            "have Modbus unit id 1; give one of them a \"modbus_id\" in the configuration"),
        std::string::npos)
        << o.err;
}

TEST_F(ModbusRefusals, TheMapIsPrintedWithTheSiteNames) {
    write_file(path("fields.json"), R"({"analog_42[0]": {"name": "return air", "unit": "°C"}})");
    const Output o = run({"run", "--modbus-map", "--fields", path("fields.json").string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\ninput register,10,30011,int16,return air,°C,0.1,read,"),
              std::string::npos)
        << o.out;
}

}  // namespace
}  // namespace e2e
