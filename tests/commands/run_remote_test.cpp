// glacio-host run on units behind a serial device server: Debian's ser2net
// in front of glacio-sim on a pseudo-terminal, with a raw TCP port and a
// Telnet port with RFC 2217, both on 127.0.0.1. Polling over both, the
// server stopped and started again mid-run, a server that is not there yet
// at the start, and one that takes the connection and never answers.
#include "host/wire/tcp_line.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr const char* kSer2net = "/usr/sbin/ser2net";


std::vector<Json::Value> objects(const std::string& out, const std::string& member) {
    std::vector<Json::Value> found;
    for (const std::string& line : lines_of(out)) {
        const Json::Value v = parse(line);
        if (v.isMember(member)) found.push_back(v);
    }
    return found;
}

std::vector<Json::Value> events(const std::string& out, const std::string& kind) {
    std::vector<Json::Value> found;
    for (const Json::Value& v : objects(out, "event"))
        if (v["event"].asString() == kind) found.push_back(v);
    return found;
}

unsigned published(const std::string& out) {
    unsigned n = 0;
    for (const Json::Value& r : objects(out, "round")) n += r["outcome"].asString() == "published";
    return n;
}

void expect_counts_add_up(const Json::Value& s) {
    EXPECT_EQ(s["published"].asUInt() + s["abandoned"].asUInt() + s["missed"].asUInt(),
              s["rounds"].asUInt());
    EXPECT_EQ(s["answered"].asUInt64() + s["unanswered"].asUInt64() + s["refused"].asUInt64() +
                  s["not_sent"].asUInt64(),
              s["requests"].asUInt64());
}

// ser2net serving a simulator's pseudo-terminal at two ports; stopped (as a
// service manager stops it) when it goes.
class Ser2net {
public:
    Ser2net(const std::string& pty, const std::string& raw_port, const std::string& telnet_port)
        : config_("ser2net_" + raw_port + ".yaml",
                  "%YAML 1.1\n---\n"
                  "connection: &raw\n"
                  "    accepter: tcp,127.0.0.1," + raw_port + "\n"
                  "    enable: on\n"
                  "    connector: serialdev," + pty + ",19200n81,local\n"
                  "connection: &telnet\n"
                  "    accepter: telnet(rfc2217),tcp,127.0.0.1," + telnet_port + "\n"
                  "    enable: on\n"
                  "    connector: serialdev," + pty + ",9600n81,local\n"),
          pid_file_("ser2net_" + raw_port + ".pid", ""),
          raw_port_(raw_port) {}
    ~Ser2net() { stop(); }

    // Starts it and waits until its raw port takes connections.
    void start() {
        server_ = std::make_unique<Background>(std::vector<std::string>{
            kSer2net, "-n", "-c", config_.path(), "-P", pid_file_.path()});
        const wire::RemoteAddress raw = wire::parse_remote("tcp://127.0.0.1:" + raw_port_);
        const bool up = test_support::poll_until(
            [&] {
                try {
                    wire::connect_tcp(raw, {500, 500, nullptr});
                    return true;
                } catch (const wire::ConnectError&) {
                    return false;
                }
            },
            std::chrono::seconds(5), std::chrono::milliseconds(50));
        if (!up) ADD_FAILURE() << "ser2net did not come up: " << server_->err();
    }
    void stop() {
        if (!server_) return;
        server_->signal(SIGTERM);
        if (server_->wait(5000) < 0) ADD_FAILURE() << "ser2net did not stop";
        server_.reset();
    }

private:
    TempFile config_, pid_file_;
    std::string raw_port_;
    std::unique_ptr<Background> server_;
};

class RunRemote : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kSer2net, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh)";
    }
    std::vector<std::string> run_on(const std::string& url, std::vector<std::string> extra) {
        std::vector<std::string> args = host_with({"run", "--port", url});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    const PtySim sim_{""};
    const std::string raw_port_ = std::to_string(free_port());
    const std::string telnet_port_ = std::to_string(free_port());
    const std::string raw_ = "tcp://127.0.0.1:" + raw_port_;
    const std::string telnet_ = "rfc2217://127.0.0.1:" + telnet_port_;
    Ser2net ser2net_{sim_.slave_path(), raw_port_, telnet_port_};
};

TEST_F(RunRemote, PollsOverRawTcpAndOverRfc2217) {
    ser2net_.start();
    for (const auto& [url, extra] :
         {std::pair<std::string, std::vector<std::string>>{raw_, {}},
          {telnet_, {"--baud", "19200"}}}) {
        std::vector<std::string> args =
            run_on(url, {"--rounds", "3", "--interval", "100", "--json"});
        args.insert(args.end(), extra.begin(), extra.end());
        const Output r = run_program(args);
        EXPECT_EQ(r.status, 0) << url << ": " << r.err;
        EXPECT_EQ(published(r.out), 3u) << url << ": " << r.out;
        EXPECT_NE(r.err.find("polling " + url + ", 19200 baud 8N1"), std::string::npos) << r.err;
        const std::vector<Json::Value> s = objects(r.out, "summary");
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back()["summary"]["frames_refused"].asUInt(), 0u) << url;
        EXPECT_EQ(s.back()["summary"]["line_losses"].asUInt(), 0u) << url;
    }
}

TEST_F(RunRemote, AServerStoppedMidRunIsReportedLostOnceAndReconnected) {
    ser2net_.start();
    Background run(run_on(raw_, {"--rounds", "20", "--interval", "250", "--json"}));
    ASSERT_TRUE(run.wait_for_output("\"round\":3,", 10000)) << run.err();
    ser2net_.stop();
    // Back once the run has found the line gone: its first reconnection is
    // due a second after that.
    ASSERT_TRUE(run.wait_for_output("\"line_lost\"", 10000)) << run.out() << run.err();
    ser2net_.start();
    EXPECT_EQ(run.wait(30000), 0) << run.err();
    const std::string out = run.out();

    const std::vector<Json::Value> lost = events(out, "line_lost");
    ASSERT_EQ(lost.size(), 1u) << out;
    EXPECT_EQ(lost[0]["port"].asString(), raw_);
    EXPECT_EQ(lost[0]["error"].asString(), "connection closed by the server");
    ASSERT_EQ(events(out, "line_reopened").size(), 1u) << out;
    // Rounds published after the reconnection.
    const std::size_t back = out.rfind('\n', out.find("\"line_reopened\""));
    ASSERT_NE(back, std::string::npos);
    EXPECT_GE(published(out.substr(back + 1)), 2u) << out;
    const Json::Value s = objects(out, "summary").back()["summary"];
    EXPECT_EQ(s["rounds"].asUInt(), 20u);
    EXPECT_GE(s["missed"].asUInt(), 1u);
    EXPECT_EQ(s["line_losses"].asUInt(), 1u);
    EXPECT_EQ(s["reopened"].asUInt(), 1u);
    expect_counts_add_up(s);
}

TEST_F(RunRemote, AServerNotThereAtTheStartIsWaitedFor) {
    Background run(run_on(telnet_, {"--rounds", "10", "--interval", "500"}));
    ASSERT_TRUE(run.wait_for_output("reconnecting", 10000)) << run.out() << run.err();
    ser2net_.start();
    EXPECT_EQ(run.wait(30000), 0) << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find("line " + telnet_ + " lost: cannot connect: Connection refused; reconnecting"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("line " + telnet_ + " reconnected"), std::string::npos) << out;
    EXPECT_NE(out.find("published"), std::string::npos) << out;
}

TEST_F(RunRemote, AServerThatTakesTheConnectionAndNeverAnswersTimesOut) {
    // Listening is enough: the system completes the connection, and nobody
    // ever reads or writes it.
    std::string bound;
    const wire::Fd silent = wire::listen_tcp("127.0.0.1:0", bound);
    const Output r = run_program(run_on("tcp://" + bound, {"--rounds", "3", "--interval", "100",
                                                          "--timeout", "200", "--json"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(published(r.out), 0u);
    for (const Json::Value& round : objects(r.out, "round"))
        EXPECT_EQ(round["reason"].asString(), "timeout") << round.toStyledString();
    const Json::Value s = objects(r.out, "summary").back()["summary"];
    EXPECT_EQ(s["line_losses"].asUInt(), 0u) << "a silent unit is no lost line";
    expect_counts_add_up(s);
}

// --- The line's settings, remote or local ----------------------------------------

TEST(RunLineSettings, WhatNoLineCanBeIsRefusedInOneLine) {
    const PtySim sim("");
    const TempFile bad_parity("bad_parity.json",
                              R"({"lines": [{"port": "/dev/null", "parity": "mark", "units": [{"address": 1}]}]})");
    const TempFile remote_rs485(
        "remote_rs485.json",
        R"({"lines": [{"port": "tcp://127.0.0.1:4001", "rs485": true, "units": [{"address": 1}]}]})");
    const TempFile bad_url("bad_url.json",
                           R"({"lines": [{"port": "rfc2217://gw", "units": [{"address": 1}]}]})");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--parity", "mark"}, "--parity: \"mark\" is not none, even or odd"},
        {{"--stop-bits", "3"}, "--stop-bits: \"3\" is not 1 or 2"},
        {{"--port", "udp://127.0.0.1:4001"}, "--port udp://127.0.0.1:4001: not a line this tool reaches"},
        {{"--port", "tcp://127.0.0.1:99999"}, "the port must be a number from 1 to 65535"},
        {{"--port", "tcp://127.0.0.1:4001", "--rs485"}, "--rs485: only for a local serial port"},
        {{"--config", bad_parity.path()}, "lines[0].parity: expected \"none\", \"even\" or \"odd\""},
        {{"--config", remote_rs485.path()}, "lines[0].rs485: only for a local serial port"},
        {{"--config", bad_url.path()}, "lines[0].port: no port (rfc2217://HOST:PORT)"},
        // A pseudo-terminal has no RS-485 mode, as many UART drivers have none.
        {{"--port", sim.slave_path(), "--rs485"}, "--rs485: the driver of this port has no RS-485 mode"},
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

TEST(RunLineSettings, ParityAndStopBitsAreSetOnTheLine) {
    const PtySim sim("");
    const Output o = run_program(host_with({"run", "--port", sim.slave_path(), "--parity", "even",
                                            "--stop-bits", "2", "--rounds", "1", "--json"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("19200 baud 8E2"), std::string::npos) << o.err;
    EXPECT_EQ(published(o.out), 1u);
}

}  // namespace
