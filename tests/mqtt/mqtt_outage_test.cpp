// run --mqtt across outages, against Debian's mosquitto on 127.0.0.1: the
// broker stopped mid-run and every round of the outage arriving after, on
// the telemetry topic, in order, none twice, from memory and, with
// --history, from the history (a run killed and started again meanwhile,
// an outage longer than memory keeps); and the fleet path, a site broker
// with deploy/mosquitto/site.conf bridged to a central broker that is
// stopped for a while. Each test outlasts its outage (up to 30 s): CTest
// label "long".
#include "host/mqtt/sink.h"
#include "tests/support/broker.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>

namespace e2e {
namespace {

// A broker of the test's: its configuration, and mosquitto serving it
// while started.
struct Broker {
    std::string conf;
    int port = 0;
    std::unique_ptr<Background> process;

    void start() { process = start_mosquitto(conf, port); }
    // Stopped as a service is: what it persists is saved.
    void stop() {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(10000), 0) << process->err();
        process.reset();
    }
};

class Outage : public ToolTest {
protected:
    // A broker on a free port that keeps its clients' sessions in its own
    // folder; `extra` is appended to its configuration.
    Broker broker(const std::string& name, const std::string& extra = "") {
        Broker b;
        b.port = free_port();
        fs::create_directories(path(name));
        b.conf = path(name + ".conf").string();
        const std::string text = broker_listener(b.port) +
                                 "allow_anonymous true\npersistence true\npersistence_location " +
                                 path(name).string() + "/\nlog_dest stderr\nlog_type all\n";
        write_file(b.conf, text + extra);
        return b;
    }

    // A subscriber to `topic` at QoS 1; with `kept`, of a session the
    // broker keeps while it is away (and across its restarts), so that it
    // is handed what came meanwhile when it is back.
    static std::unique_ptr<Background> watch(const Broker& b, const std::string& topic, bool kept) {
        std::vector<std::string> args{
            "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port), "-t",
            topic,           "-q", "1"};
        if (kept) args.insert(args.end(), {"-c", "-i", "glacio-test-keeper"});
        return std::make_unique<Background>(args);
    }

    // The kept session made, and left away until the test asks for it.
    static void open_kept_session(const Broker& b, const std::string& topic) {
        auto keeper = watch(b, topic, true);
        // The broker logs each subscription it takes: "TIME: CLIENT QOS TOPIC".
        ASSERT_TRUE(b.process->wait_for_error("glacio-test-keeper 1 " + topic, 5000))
            << b.process->err();
        keeper->signal(SIGKILL);
        keeper->wait(5000);
    }

    // The newest round the run has printed (--json).
    static long last_round(const Background& run) {
        const std::vector<long> rounds = rounds_of({&run});
        return rounds.empty() ? 0 : *std::max_element(rounds.begin(), rounds.end());
    }

    // Waits until the run has printed `more` rounds beyond those it has.
    static bool rounds_pass(const Background& run, long more, std::chrono::seconds within) {
        const long from = last_round(run);
        return test_support::poll_until([&] { return last_round(run) >= from + more; }, within);
    }

    // The round numbers of the telemetry each watcher saw, in order.
    static std::vector<long> rounds_of(const std::vector<const Background*>& watchers) {
        std::vector<long> rounds;
        const std::regex round("\"round\":([0-9]+)");
        for (const Background* w : watchers)
            for (const std::string& line : lines_of(w->out())) {
                std::smatch m;
                if (std::regex_search(line, m, round)) rounds.push_back(std::stol(m[1]));
            }
        return rounds;
    }

    // Every round from the first seen to `through` once, in order.
    static void expect_every_round(const std::vector<long>& rounds, long through) {
        ASSERT_FALSE(rounds.empty());
        std::string seen;
        for (const long r : rounds) seen += std::to_string(r) + " ";
        for (std::size_t i = 1; i < rounds.size(); ++i)
            ASSERT_EQ(rounds[i], rounds[i - 1] + 1)
                << "after round " << rounds[i - 1] << ": " << seen;
        EXPECT_GE(rounds.back(), through);
    }

    // A round printed (--json) or on telemetry: its time and number.
    struct Round {
        std::string time;
        long number = 0;
    };
    static std::vector<Round> timed_rounds(const std::string& text) {
        std::vector<Round> rounds;
        const std::regex number("\"round\":([0-9]+)"), time("\"time\":\"([^\"]+)\"");
        for (const std::string& line : lines_of(text)) {
            std::smatch n, t;
            if (std::regex_search(line, n, number) && std::regex_search(line, t, time))
                rounds.push_back({t[1], std::stol(n[1])});
        }
        return rounds;
    }

    // Every round the runs printed is in `telemetry` once, with its own
    // time and number, the oldest first; `telemetry` begins with the first
    // printed and holds nothing twice.
    static void expect_every_printed(const std::vector<Round>& telemetry,
                                     const std::vector<const Background*>& runs) {
        ASSERT_FALSE(telemetry.empty());
        std::map<std::string, long> sent;
        for (std::size_t i = 0; i < telemetry.size(); ++i) {
            // One offset throughout: the times compare as text.
            if (i > 0) {
                ASSERT_LT(telemetry[i - 1].time, telemetry[i].time)
                    << "round " << telemetry[i].number << " after " << telemetry[i - 1].number;
            }
            sent[telemetry[i].time] = telemetry[i].number;
        }
        bool first = true;
        for (const Background* run : runs)
            for (const Round& r : timed_rounds(run->out())) {
                if (first) {
                    EXPECT_EQ(telemetry.front().time, r.time);
                }
                first = false;
                if (r.time > telemetry.back().time) break;
                const auto it = sent.find(r.time);
                ASSERT_TRUE(it != sent.end())
                    << "round " << r.number << " of " << r.time << " not sent";
                EXPECT_EQ(it->second, r.number) << r.time;
            }
    }

    // A run of the unit of a simulator of its own, with `extra` options.
    std::unique_ptr<Background> start_run(const Broker& b, const std::string& topic,
                                          const std::vector<std::string>& extra) {
        sim_ = std::make_unique<PtySim>("");
        std::vector<std::string> args =
            host_with({"run", "--port", sim_->slave_path(), "--json", "--mqtt",
                       "mqtt://127.0.0.1:" + std::to_string(b.port), "--mqtt-topic", topic,
                       "--mqtt-discovery-prefix", ""});
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Background>(args);
    }

    // `b` started with a session kept on kTelemetry, a run under glacio/t
    // with `extra` options that publishes there, and `b` stopped once the
    // telemetry had rounds: the run has told it is reconnecting.
    void into_outage(Broker& b, std::unique_ptr<Background>& run,
                     const std::vector<std::string>& extra) {
        b.start();
        open_kept_session(b, kTelemetry);
        auto watcher = watch(b, kTelemetry, false);
        run = start_run(b, "glacio/t", extra);
        ASSERT_TRUE(test_support::poll_until([&] { return rounds_of({watcher.get()}).size() >= 3; },
                                             std::chrono::seconds(45)))
            << run->err();
        b.stop();
        ASSERT_TRUE(run->wait_for_error("; reconnecting", 10000)) << run->err();
    }

    static constexpr const char* kTelemetry = "glacio/t/1/telemetry";
    std::unique_ptr<PtySim> sim_;
};

TEST_F(Outage, EveryRoundOfABrokerOutageArrivesAfterInOrder) {
    Broker b = broker("broker");
    std::unique_ptr<Background> run;
    ASSERT_NO_FATAL_FAILURE(into_outage(b, run, {"--interval", "200"}));
    // 30 s of rounds at 200 ms.
    ASSERT_TRUE(rounds_pass(*run, 150, std::chrono::seconds(180)));
    const long printed = last_round(*run);
    b.start();
    // The kept session has had every round since it was made.
    auto kept = watch(b, kTelemetry, true);
    ASSERT_TRUE(test_support::poll_until([&] { return rounds_of({kept.get()}).size() >= 180; },
                                         std::chrono::seconds(180)))
        << run->err();
    const std::vector<long> rounds = rounds_of({kept.get()});
    EXPECT_EQ(rounds.front(), 1);
    expect_every_round(rounds, printed);
}

// With --history: a run killed while the broker is away and another started
// on the same history; when the broker is back the second sends the rounds
// of both of the outage, the first's too, after the newest the broker had.
TEST_F(Outage, WithHistoryARunStartedAgainDuringTheOutageSendsBothRunsRounds) {
    Broker b = broker("broker");
    const std::vector<std::string> options{"--interval", "0", "--history",
                                           path("history.db").string()};
    std::unique_ptr<Background> first;
    ASSERT_NO_FATAL_FAILURE(into_outage(b, first, options));
    ASSERT_TRUE(rounds_pass(*first, 10, std::chrono::seconds(60)));
    first->signal(SIGKILL);
    first->wait(5000);
    auto second = start_run(b, "glacio/t", options);
    ASSERT_TRUE(second->wait_for_error("not reachable yet", 10000)) << second->err();
    ASSERT_TRUE(rounds_pass(*second, 10, std::chrono::seconds(60)));

    b.start();
    auto kept = watch(b, kTelemetry, true);
    const std::string newest = timed_rounds(second->out()).back().time;
    ASSERT_TRUE(test_support::poll_until(
        [&] {
            const std::vector<Round> sent = timed_rounds(kept->out());
            return !sent.empty() && sent.back().time >= newest;
        },
        std::chrono::seconds(90)))
        << second->err();
    expect_every_printed(timed_rounds(kept->out()), {first.get(), second.get()});
}

// With --history: an outage longer than the rounds kept in memory, whose
// older rounds are read back from the history.
TEST_F(Outage, WithHistoryAnOutageLongerThanMemoryKeepsIsReadBack) {
    Broker b = broker("broker");
    std::unique_ptr<Background> run;
    ASSERT_NO_FATAL_FAILURE(
        into_outage(b, run, {"--interval", "0", "--history", path("history.db").string()}));
    const long past_memory = static_cast<long>(tool::MqttSink::kKeptWithHistory) + 20;
    ASSERT_TRUE(rounds_pass(*run, past_memory, std::chrono::seconds(180)));
    const long printed = last_round(*run);
    b.start();
    auto kept = watch(b, kTelemetry, true);
    ASSERT_TRUE(test_support::poll_until([&] { return last_round(*kept) >= printed; },
                                         std::chrono::seconds(90)))
        << run->err();
    expect_every_printed(timed_rounds(kept->out()), {run.get()});
}

// deploy/mosquitto/site.conf, pointed at a central broker of the test's:
// the run publishes to the site broker, which queues what the central one
// misses while it is stopped and hands it over when it is back.
TEST_F(Outage, ASiteBrokerBridgesToTheCentralOneAcrossItsOutage) {
    Broker central = broker("central");
    central.start();
    Broker site = broker("site");
    std::string conf = read_file(fs::path(GLACIO_DEPLOY_DIR) / "mosquitto/site.conf");
    // Its bridge and topics as shipped; the listener and the files the test's.
    conf = std::regex_replace(
        conf, std::regex("\n(listener|persistence_location|persistence) [^\n]*"), "");
    conf = std::regex_replace(conf, std::regex("address [^\n]*"),
                              "address 127.0.0.1:" + std::to_string(central.port));
    conf = std::regex_replace(conf, std::regex("restart_timeout [^\n]*"), "restart_timeout 1");
    write_file(site.conf, read_file(site.conf) + conf);
    site.start();

    const std::string ask = "glacio/hall/1/telemetry";
    open_kept_session(central, ask);
    auto watcher = watch(central, ask, false);
    auto run = start_run(site, "glacio/hall", {"--interval", "200"});
    ASSERT_TRUE(test_support::poll_until([&] { return rounds_of({watcher.get()}).size() >= 3; },
                                         std::chrono::seconds(60)))
        << run->err() << site.process->err();

    central.stop();
    // 20 s of rounds at 200 ms.
    ASSERT_TRUE(rounds_pass(*run, 100, std::chrono::seconds(135)));
    const long printed = last_round(*run);
    central.start();
    auto kept = watch(central, ask, true);
    ASSERT_TRUE(test_support::poll_until([&] { return rounds_of({kept.get()}).size() >= 110; },
                                         std::chrono::seconds(90)))
        << site.process->err();
    // Each round once; across the bridge's reconnection a round published
    // as the central broker returns may overtake those the site broker
    // queued, so the order is the rounds' times', not their arrival's.
    std::vector<long> rounds = rounds_of({kept.get()});
    std::sort(rounds.begin(), rounds.end());
    EXPECT_EQ(rounds.front(), 1);
    expect_every_round(rounds, printed);

    // The central broker sees the site: its run's and its bridge's state.
    const auto retained = [&](const std::string& topic) {
        return run_program({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(central.port),
                            "-t", topic, "-C", "1", "-W", "5"})
            .out;
    };
    EXPECT_EQ(retained("glacio/hall/bridge/availability"), "online\n");
    EXPECT_EQ(retained("glacio/hall/bridge/link"), "1\n");
    EXPECT_EQ(run->wait(0), -1) << "still polling";
}

}  // namespace
}  // namespace e2e
