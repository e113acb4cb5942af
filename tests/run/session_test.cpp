// The run in process: lines in memory in place of ports, the plugin's own
// devices, and plugs of the test's own, so that the sinks' wiring and a
// reload's effect are seen without starting a process.
#include "host/run/session.h"

#include "host/common/exit_status.h"
#include "host/common/signals.h"
#include "host/common/user_error.h"
#include "host/events/sink_plug.h"
#include "host/lines/scripted_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tool::ScriptedLine;

// A scripted line for every port the run asks for; every request answered.
class MemoryLines : public tool::run::LineMaker {
public:
    tool::run::MadeLine make(const tool::LineOptions& options, const wire::LineSettings&,
                             const tool::LinkSettings& link, tool::Sinks& events) override {
        auto line = std::make_shared<ScriptedLine>();
        tool::run::MadeLine m;
        m.path = options.port.value_or("memory");
        m.link = std::make_unique<tool::Link>(*line, link, events);
        m.line = line;
        return m;
    }
};

// What a plug was asked and what its sink saw, kept by the test.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;  // "make", "reloaded UNITS", "round UNIT N"
    std::vector<std::string> notes;
    void add(std::string s) {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(s));
    }
};

std::string unit_list(tool::RunContext& run) {
    std::string s;
    for (const tool::RunUnit& u : run.units()) s += (s.empty() ? "" : ",") + u.info->label();
    return s;
}

class SeenSink : public tool::Sink {
public:
    SeenSink(Seen& seen, std::function<void(const tool::Stamp&, const tool::RoundEvent&)> on_round)
        : seen_(seen), on_round_(std::move(on_round)) {}
    void round(const tool::Stamp& t, const tool::RoundEvent& e) override {
        seen_.add("round " + t.unit->label() + " " + std::to_string(e.number));
        if (on_round_) on_round_(t, e);
    }
    void note(const tool::Stamp&, const std::string& text) override {
        const std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.notes.push_back(text);
    }
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

private:
    Seen& seen_;
    std::function<void(const tool::Stamp&, const tool::RoundEvent&)> on_round_;
};

class SeenPlug : public tool::SinkPlug {
public:
    SeenPlug(Seen& seen, bool wanted, std::string refuse = {},
             std::function<void(const tool::Stamp&, const tool::RoundEvent&)> on_round = {})
        : seen_(seen),
          wanted_(wanted),
          refuse_(std::move(refuse)),
          sink_(seen, std::move(on_round)) {}
    bool wanted(const tool::RunOptions&) const override { return wanted_; }
    void make(tool::RunContext& run) override {
        if (!refuse_.empty()) throw tool::UserError(refuse_);
        seen_.add("make " + unit_list(run));
        run.add(sink_);
    }
    void reloaded(tool::RunContext& run, std::string& message) override {
        seen_.add("reloaded " + unit_list(run));
        message += "; seen";
    }

private:
    Seen& seen_;
    bool wanted_;
    std::string refuse_;
    SeenSink sink_;
};

struct TempConfig {
    TempConfig() {
        path =
            (std::filesystem::temp_directory_path() /
             ("glacio-session-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".json"))
                .string();
    }
    ~TempConfig() { std::remove(path.c_str()); }
    void write(const std::string& text) const { std::ofstream(path) << text; }
    std::string path;
    static inline int n = 0;
};

tool::RunOptions options_for(const std::string& config, const std::vector<tool::LineOptions>& lines,
                             unsigned rounds) {
    tool::RunOptions o;
    o.plugin = GLACIO_PLUGIN_PATH;
    o.lines = lines;
    o.config = config;
    o.rounds = rounds;
    o.interval_ms = 100;
    return o;
}

tool::LineOptions memory_line(const std::string& port, std::vector<int> addresses) {
    tool::LineOptions l;
    l.port = port;
    for (int a : addresses) {
        tool::UnitOptions u;
        u.address = a;
        l.units.push_back(u);
    }
    return l;
}

int run(const tool::RunOptions& o, tool::SinkPlugs plugs) {
    return tool::run::run_session(o, {"test", std::move(plugs), std::make_unique<MemoryLines>()});
}

TEST(Session, MakesTheWantedSinksInTheListsOrderAndHandsThemTheStream) {
    Seen first, skipped, last;
    tool::SinkPlugs plugs;
    plugs.push_back(std::make_unique<SeenPlug>(first, true));
    plugs.push_back(std::make_unique<SeenPlug>(skipped, false));
    plugs.push_back(std::make_unique<SeenPlug>(last, true));
    const tool::RunOptions o = options_for("", {memory_line("mem:a", {1, 2})}, 2);
    EXPECT_EQ(run(o, std::move(plugs)), wire::kExitOk);
    const std::vector<std::string> expected{"make 1,2", "round 1 1", "round 2 1", "round 1 2",
                                            "round 2 2"};
    EXPECT_EQ(first.calls, expected);
    EXPECT_EQ(last.calls, expected);
    EXPECT_TRUE(skipped.calls.empty());
}

TEST(Session, ASinkThatCannotBeMadeStopsTheRunBeforeItPolls) {
    Seen before, refused;
    tool::SinkPlugs plugs;
    plugs.push_back(std::make_unique<SeenPlug>(before, true));
    plugs.push_back(std::make_unique<SeenPlug>(refused, true, "--thing: not today"));
    const tool::RunOptions o = options_for("", {memory_line("mem:a", {1})}, 2);
    testing::internal::CaptureStderr();
    const int status = run(o, std::move(plugs));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, wire::kExitUsage);
    EXPECT_NE(err.find("glacio-host run: --thing: not today"), std::string::npos) << err;
    EXPECT_EQ(before.calls, std::vector<std::string>{"make 1"});  // made, never given a round
}

// A reload asked for from a round, as SIGHUP would, after the configuration
// was written anew: what the reload changed reaches the lines and every sink.
struct ReloadCase {
    const char* what;
    std::string after;                  // the configuration written at round 2 of unit 1
    std::vector<std::string> reloaded;  // the plug's calls from the reload on
    std::string note;                   // the run's line about it, after "reloaded FILE: "
};

TEST(Session, AReloadPutsTheNewConfigurationInPlaceBetweenRounds) {
    const std::vector<ReloadCase> cases = {
        {"a unit added",
         R"({"lines": [{"port": "mem:a", "units": [{"address": 1}, {"address": 3}, {"address": 2}]}]})",
         {"reloaded 1,3,2"},
         "1 line, 3 units (added unit 2 on mem:a); seen"},
        {"a unit taken out, a line added",
         R"({"lines": [{"port": "mem:a", "units": [{"address": 1}]},
                       {"port": "mem:b", "units": [{"address": 7}]}]})",
         {"reloaded 1,7"},
         "2 lines, 2 units (removed unit 3 on mem:a; polling mem:b, 19200 baud 8N1, unit address "
         "7); seen"},
        {"nothing changed",
         R"({"lines": [{"port": "mem:a", "units": [{"address": 1}, {"address": 3}]}]})",
         {"reloaded 1,3"},
         "1 line, 2 units, no change; seen"},
        {"the site's name taken, the rest named as taking a restart",
         R"({"lines": [{"port": "mem:a", "units": [{"address": 1}, {"address": 3}]}],
             "site": "north plant", "fields": {"analog_42[0]": {"name": "return air"}},
             "mqtt": {"url": "mqtt://broker.lan"}, "modbus": {"listen": "127.0.0.1:1502"},
             "history_retain": "30d"})",
         {"reloaded 1,3"},
         "1 line, 2 units; site \"north plant\" taken; fields, mqtt, modbus, history_retain "
         "changed, take a restart; seen"},
        {"a unit added and a member changed",
         R"({"lines": [{"port": "mem:a", "units": [{"address": 1}, {"address": 3}, {"address": 4}]}],
             "site": "north plant"})",
         {"reloaded 1,3,4"},
         "1 line, 3 units (added unit 4 on mem:a); site \"north plant\" taken; seen"},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempConfig config;
        config.write(
            R"({"lines": [{"port": "mem:a", "units": [{"address": 1}, {"address": 3}]}]})");
        Seen seen;
        bool asked = false;
        tool::SinkPlugs plugs;
        plugs.push_back(std::make_unique<SeenPlug>(
            seen, true, "", [&](const tool::Stamp& t, const tool::RoundEvent& e) {
                if (asked || t.unit->address != 1 || e.number != 2) return;
                asked = true;
                config.write(c.after);
                tool::request_reload();
            }));
        const tool::RunOptions o = options_for(config.path, {memory_line("mem:a", {1, 3})}, 4);
        EXPECT_EQ(run(o, std::move(plugs)), wire::kExitOk);
        ASSERT_EQ(seen.notes.size(), 1u);
        EXPECT_EQ(seen.notes[0], "reloaded " + config.path + ": " + c.note);
        std::vector<std::string> from_reload;
        bool after = false;
        for (const std::string& call : seen.calls) {
            if (call.rfind("reloaded", 0) == 0) after = true;
            if (after && call.rfind("round", 0) != 0) from_reload.push_back(call);
        }
        EXPECT_EQ(from_reload, c.reloaded);
        // Every unit polled at the end got its rounds; a kept unit kept counting.
        EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), "round 1 4"), 1);
    }
}

TEST(Session, ARefusedReloadChangesNothingAndSaysWhy) {
    TempConfig config;
    config.write(R"({"lines": [{"port": "mem:a", "units": [{"address": 1}]}]})");
    Seen seen;
    bool asked = false;
    tool::SinkPlugs plugs;
    plugs.push_back(std::make_unique<SeenPlug>(
        seen, true, "", [&](const tool::Stamp&, const tool::RoundEvent& e) {
            if (asked || e.number != 1) return;
            asked = true;
            config.write(
                R"({"lines": [{"port": "mem:a", "baud": 9600, "units": [{"address": 1}]}]})");
            tool::request_reload();
        }));
    const tool::RunOptions o = options_for(config.path, {memory_line("mem:a", {1})}, 3);
    EXPECT_EQ(run(o, std::move(plugs)), wire::kExitOk);
    ASSERT_EQ(seen.notes.size(), 1u);
    EXPECT_EQ(seen.notes[0],
              "reload refused: " + config.path +
                  ": lines[0].baud: mem:a is polled at 19200 baud; a new speed takes "
                  "a restart; polling goes on as before; seen");
    EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), "round 1 3"), 1);
}

}  // namespace
