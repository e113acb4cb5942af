// How a run makes the sinks that plug into it. Each such sink's folder has
// a plug (its plug.cpp): the command-line options it adds, whether a run
// asks for it, what it checks before a line is opened, how it is made once
// the lines are there and what it does when a reload changes the units. The
// run makes every sink from one list (host/run/sink_list.cpp) and names
// none of them itself.
#pragma once

#include "host/events/events.h"
#include "host/events/inbox.h"
#include "host/options/options.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

// How a reload asked for from outside the run went: `message` is one line.
struct ReloadOutcome {
    bool done = false;  // false: it failed, or took longer than the caller waits
    bool timed_out = false;
    std::string message;
};

// A unit polled, as a sink is told of it.
struct RunUnit {
    const UnitInfo* info = nullptr;
    int baud = 0;
};

// A line polled, as a sink that keeps the line's traffic is told of it.
struct RunLine {
    const LineOptions* options = nullptr;
    std::string path;  // the port polled (a simulator's pseudo-terminal)
    int baud = 0;
    const std::vector<Json::Value>* settings = nullptr;  // of its units, in order
};

// A unit by its label, as a sink that names units by their labels alone
// finds it in the history of this run and of earlier ones (its port may
// have changed between them): copied, so that it outlives a reload.
struct KeptUnit {
    std::uint8_t address = 0;
    std::string name;
};
// Handed each record kept: its time (ms since 1970), the run's number of
// its round and its bytes; returns false to stop.
using KeptEach =
    std::function<bool(std::int64_t time_ms, std::int64_t round, const unsigned char* record)>;
// Each published record of `unit` kept after `after_ms`, oldest first, at
// most `most` of them. Throws UserError when what is kept cannot be read.
using KeptReader = std::function<void(const KeptUnit& unit, std::int64_t after_ms, std::size_t most,
                                      const KeptEach& each)>;

// One sample of a sink's own figure for /metrics: a server's clients and
// requests, a session's state.
struct Figure {
    enum Type { Gauge, Counter };
    std::string name;  // "glacio_modbus_requests"; a counter's without _total
    Type type = Gauge;
    std::string help;
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

// What a sink tells of its own work, asked at each scrape from the server's
// threads: its figures (the samples of one name together, a name's help
// and type in its first) and a line for the status page's overview.
class FigureSource {
public:
    virtual ~FigureSource() = default;
    virtual std::vector<Figure> figures() const = 0;
    // "Modbus TCP at 127.0.0.1:1502: 2 clients, 1204 requests"; "" for none.
    virtual std::string overview() const { return {}; }
};

// What the run offers a plug while it makes its sinks and after a reload.
// Called from the run's thread only.
class RunContext {
public:
    virtual ~RunContext() = default;
    virtual const RunOptions& options() const = 0;
    // "1.0.0": the tool's version.
    virtual const std::string& version() const = 0;
    // The units of lines(), line by line in the order of their options.
    virtual std::vector<RunUnit> units() const = 0;
    virtual std::vector<RunLine> lines() const = 0;
    // The inbox of control commands from outside the run for `unit`, made
    // on the first ask and shared by every sink that takes commands.
    virtual ControlInbox* inbox(const UnitInfo& unit) = 0;
    // Hangs `sink` on the stream after the sinks added before it.
    virtual void add(Sink& sink) = 0;
    // The same for a sink whose output can fail (a file, a stream): its
    // first failure is reported and ends the run; with `instead`, the
    // summary goes there.
    virtual void add_guarded(Sink& sink, Sink* instead = nullptr) = 0;
    // A line the run tells on standard error once every sink is made
    // ("serving http://..."), prefixed with the command's name.
    virtual void say(const std::string& text) = 0;
    // How long a command or a reload asked for from outside may wait to be
    // taken: an interval and a round of time-outs.
    virtual std::chrono::milliseconds control_wait() const = 0;
    // Asks for a reload and waits up to `wait` for it to be done; callable
    // from any thread.
    virtual ReloadOutcome reload(std::chrono::milliseconds wait) = 0;
    // Whether the last reload took the configuration (true before any), and
    // when it was last taken (the run's start before any), seconds since
    // the epoch.
    struct LastReload {
        bool successful = true;
        double success_time = 0;
    };
    virtual LastReload last_reload() const = 0;
    // Hangs a sink's figures where /metrics and the status page find them;
    // `source` lives as long as its plug.
    virtual void add_figures(const FigureSource& source) = 0;
    // Every source added so far; callable from any thread.
    virtual std::vector<const FigureSource*> figure_sources() const = 0;
    // Each published record of the run's units kept in the run's history
    // during the last `seconds`, oldest first (none without --history).
    using Kept =
        std::function<void(const UnitInfo& unit, double time_s, const unsigned char* record)>;
    virtual void published_since(double seconds, const Kept& each) = 0;
    // A reader of the published records the run's history keeps, which a
    // sink may call from a thread of its own while the run goes; empty
    // without --history.
    virtual KeptReader kept_reader() = 0;
};

class SinkPlug {
public:
    virtual ~SinkPlug() = default;
    // The command-line options of `glacio-host run` that ask for the sink,
    // each held in `options`.
    virtual void declare(CLI::App& /*run*/, RunOptions& /*options*/) {}
    // Whether a run with `options` asks for the sink.
    virtual bool wanted(const RunOptions& options) const = 0;
    // The options checked once the command line and the configuration are
    // in; one line naming what is wrong, "" when they can be used. Called
    // whether the sink is wanted or not.
    virtual std::string take(RunOptions& /*options*/) { return {}; }
    // The lines of a plan checked, at the start and at every reload; throws
    // UserError naming what the sink cannot serve.
    virtual void check(const RunOptions& /*options*/,
                       const std::vector<LineOptions>& /*lines*/) const {}
    // What the options name read or opened before any line is opened (a
    // file, a secret); throws UserError (the run does not begin). No unit
    // or line is there yet.
    virtual void prepare(RunContext& /*run*/) {}
    // Makes the sink and hangs it on the stream; throws UserError (the run
    // does not begin).
    virtual void make(RunContext& run) = 0;
    // A reload was taken (the units polled may have changed); no line is
    // polled meanwhile. What the sink did that the run's line about the
    // reload should say is added to `message` ("; log FILE opened anew").
    virtual void reloaded(RunContext& /*run*/, std::string& /*message*/) {}
};

using SinkPlugs = std::vector<std::unique_ptr<SinkPlug>>;

// A plug whose sink keeps the rounds published (the history), read back for
// RunContext::published_since.
class KeptRounds {
public:
    virtual ~KeptRounds() = default;
    // Throws UserError when what is kept cannot be read.
    virtual void published_since(const RunOptions& options, const std::vector<RunUnit>& units,
                                 double seconds, const RunContext::Kept& each) const = 0;
    // KeptReader's, from any thread.
    virtual void published_after(const RunOptions& options, const KeptUnit& unit,
                                 std::int64_t after_ms, std::size_t most,
                                 const KeptEach& each) const = 0;
};

// For a sink that names a unit by its label alone, which serves no site
// with a label on two units: throws UserError naming `option` and the unit.
void refuse_label_on_two_units(const std::vector<LineOptions>& lines, const std::string& option);

}  // namespace tool
