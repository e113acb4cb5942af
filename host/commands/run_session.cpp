#include "host/commands/run_session.h"

#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/common/user_error.h"
#include "host/input/json_input.h"
#include "host/sim/scenario.h"
#include "host/sim/site.h"
#include "host/capture/writer.h"
#include "host/history/reader.h"
#include "host/history/sink.h"
#include "host/http/server.h"
#include "host/session/line.h"
#include "host/session/link.h"
#include "host/http/metrics.h"
#include "host/print/output.h"
#include "host/session/poller.h"
#include "host/session/rig.h"
#include "host/print/print.h"
#include "host/common/signals.h"
#include "host/session/sim_child.h"
#include "host/common/exit_status.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <exception>
#include <map>
#include <memory>
#include <thread>

namespace tool {

namespace {

int fail(const std::string& message, int status) {
    report_user_error(message, "glacio-host run");
    return status;
}

// A unit's exit status by the table; the run's is the worst of its units'
// (a control not carried out before no data).
int exit_status(const Summary& s) {
    if (s.controls_failed != 0) return wire::kExitControl;
    if (s.published == 0 || s.stale || s.line_down) return wire::kExitNoData;
    return wire::kExitOk;
}

int worst(int a, int b) {
    const auto rank = [](int s) {
        return s == wire::kExitControl ? 2 : s == wire::kExitNoData ? 1 : 0;
    };
    return rank(a) >= rank(b) ? a : b;
}

// The log file of --log, appended to.
struct LogFile {
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
    }
};

// The addresses a started simulator serves, when they are not just its own
// default (1).
std::vector<int> simulated_addresses(const LineOptions& line) {
    std::vector<int> addresses;
    for (const UnitOptions& u : line.units) addresses.push_back(u.address);
    if (addresses == std::vector<int>{1}) addresses.clear();
    return addresses;
}

std::string address_list(const LineOptions& line) {
    std::string text;
    for (const UnitOptions& u : line.units)
        text += (text.empty() ? "" : ",") + std::to_string(u.address);
    return text;
}

// The last hour of published rounds of the run's units in the history
// database at `path` (matched by port, address and name), read through the
// history's reader and handed to the metrics sink for the page's charts.
// Throws HistoryError.
void chart_history(MetricsSink& metrics, const std::vector<WatchedUnit>& units,
                   const std::string& path) {
    HistoryDb db(path, HistoryDb::Read);
    HistoryFilter since;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    since.since_ms = static_cast<std::int64_t>((now - MetricsSink::kHistorySeconds) * 1000);
    read_rounds(db, since, [&](const HistoryRound& r) {
        if (r.outcome != "published" || r.published.size() != glacio::kRecordSize) return true;
        for (const WatchedUnit& w : units)
            if (w.unit->port == r.port && w.unit->address == r.address && w.unit->name == r.name)
                metrics.add_history(w.unit, static_cast<double>(r.time_ms) / 1000,
                                    r.published.data());
        return true;
    });
}

// Everything one line needs while it is polled.
struct LineRun {
    const LineOptions* options = nullptr;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LineKeeper> line;
    std::unique_ptr<Link> link;
    std::unique_ptr<LinePoller> poller;
    std::vector<PolledUnit*> units;
    std::exception_ptr error;  // what ended this line's thread, if anything did
};

void poll_line(LineRun& l) {
    try {
        l.poller->run();
    } catch (...) {
        l.error = std::current_exception();
        request_stop();
    }
}

}  // namespace

int run_session(const RunOptions& o) {
    if (!o.capture.empty() && o.lines.size() != 1)
        return fail("--capture: a capture holds one line, and this run polls " +
                        std::to_string(o.lines.size()),
                    wire::kExitUsage);
    // Each unit's settings, read before anything is started.
    std::vector<std::vector<Json::Value>> settings(o.lines.size());
    try {
        for (std::size_t i = 0; i < o.lines.size(); ++i) {
            const LineOptions& line = o.lines[i];
            if (line.port && line.port->empty())
                return fail("--port: no port given (name a serial port, or leave --port out to "
                            "poll the simulated unit)",
                            wire::kExitUsage);
            if (!line.scenario.empty())
                sim::load_site_file(line.scenario, simulated_addresses(line));
            for (const UnitOptions& u : line.units)
                settings[i].push_back(u.settings.empty()
                                          ? Json::Value(Json::objectValue)
                                          : input::read_json_object_file(u.settings, "settings"));
        }
    } catch (const input::InputError& e) {
        return fail(e.what(), wire::kExitUsage);
    }

    // Where to serve and the control token, read once before anything starts.
    HttpSettings http;
    if (!o.listen.empty()) {
        try {
            http.listen = parse_listen(o.listen);
            if (!o.control_token_file.empty()) http.token = read_token_file(o.control_token_file);
            if (!o.web_config.empty()) http.web = read_web_config(o.web_config);
        } catch (const UserError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }

    std::unique_ptr<Rig> rig;
    std::vector<LineRun> lines(o.lines.size());
    try {
        rig = std::make_unique<Rig>(o.plugin);
        for (std::size_t i = 0; i < o.lines.size(); ++i) {
            lines[i].options = &o.lines[i];
            for (std::size_t j = 0; j < o.lines[i].units.size(); ++j) {
                const UnitOptions& u = o.lines[i].units[j];
                UnitSetup setup;
                setup.info = {static_cast<std::uint8_t>(u.address), u.name, {}};
                setup.baud = o.lines[i].baud.value_or(0);
                setup.interval_ms = u.interval_ms.value_or(o.interval_ms);
                setup.controls = u.controls;
                setup.settings = settings[i][j];
                lines[i].units.push_back(&rig->add(setup));
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what(), wire::kExitUsage);
    }

    LogFile log;
    if (!o.log.empty()) {
        log.file = std::fopen(o.log.c_str(), "ae");
        if (log.file == nullptr)
            return fail(o.log + ": cannot open: " + std::strerror(errno), wire::kExitUsage);
    }
    std::unique_ptr<HistorySink> history;
    if (!o.history.empty()) {
        try {
            history = std::make_unique<HistorySink>(
                o.history, std::string("glacio-host ") + GLACIO_VERSION, o.plugin);
        } catch (const HistoryError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }

    const StopSignals signals;
    Sinks events;
    std::unique_ptr<CaptureSink> capture;
    for (LineRun& l : lines) {
        const LineOptions& lo = *l.options;
        std::string path = lo.port.value_or("");
        if (!lo.port) {
            std::vector<std::string> command{o.sim};
            if (!simulated_addresses(lo).empty())
                command.insert(command.end(), {"--address", address_list(lo)});
            try {
                l.sim = std::make_unique<SimProcess>(command, lo.scenario);
            } catch (const SimError& e) {
                return fail(e.what(), wire::kExitNoData);
            }
            path = l.sim->slave_path();
        }
        const int baud = l.units.front()->protocol->serial_setting_;
        l.line = std::make_unique<LineKeeper>(path, baud, events);
        try {
            l.line->open();
        } catch (const wire::LineInUse& e) {
            return fail(e.what(), wire::kExitUsage);
        } catch (const wire::SerialError& e) {
            return fail(e.what(), lo.port ? wire::kExitUsage : wire::kExitNoData);
        }
        for (PolledUnit* u : l.units) u->info.port = path;
        if (!o.capture.empty()) {
            try {
                capture = std::make_unique<CaptureSink>(
                    o.capture, capture_header(o, lo, settings[0], path, baud, GLACIO_VERSION));
            } catch (const CaptureError& e) {
                return fail(e.what(), wire::kExitUsage);
            }
            events.add(*capture);
        }
        std::string addresses;
        for (PolledUnit* u : l.units)
            addresses += (addresses.empty() ? "" : ", ") + std::to_string(u->info.address);
        std::cerr << "glacio-host run: polling "
                  << (lo.port ? path : "a simulated unit on PTY " + path) << ", " << baud
                  << " baud 8N1, unit address" << (l.units.size() == 1 ? " " : "es ")
                  << addresses << '\n';
        l.link = std::make_unique<Link>(
            l.line->fd(), LinkSettings{static_cast<int>(o.timeout_ms), baud, &stop_requested},
            events);
    }

    std::vector<Link*> links;
    for (LineRun& l : lines) links.insert(links.end(), l.units.size(), l.link.get());
    rig->hook(links, events);

    const PluginOutput output;
    LineOutput out(output.out(), "standard output");
    LineOutput err(stderr, "standard error");
    std::unique_ptr<LineOutput> log_out;
    TextSink text(out, o.quiet);
    JsonSink json(out, o.quiet);
    // Before the printers: a round is in the file before its line is printed.
    if (history) events.add(*history);
    events.add(o.json ? static_cast<Sink&>(json) : text);
    std::unique_ptr<Sink> log_sink;
    if (log.file != nullptr) {
        log_out = std::make_unique<LineOutput>(log.file, o.log, true);
        if (o.json)
            log_sink = std::make_unique<JsonSink>(*log_out, false);
        else
            log_sink = std::make_unique<TextSink>(*log_out, false);
        events.add(*log_sink);
    }
    FrameLog frames(err);
    if (o.verbose) events.add(frames);

    // --listen: a sink that publishes a snapshot after every round, and the
    // HTTP server that reads those snapshots from threads of its own.
    std::vector<std::unique_ptr<ControlInbox>> inboxes;
    std::unique_ptr<MetricsSink> metrics;
    std::unique_ptr<StatusServer> server;
    if (!o.listen.empty()) {
        std::vector<WatchedUnit> watched;
        for (const LineRun& l : lines)
            for (PolledUnit* u : l.units) {
                // Metrics and control commands name a unit by its label alone.
                for (const WatchedUnit& w : watched)
                    if (w.unit->label() == u->info.label())
                        return fail("--listen: unit " + u->info.label() +
                                        " is on more than one line; name the units in the "
                                        "configuration",
                                    wire::kExitUsage);
                watched.push_back({&u->info, u->protocol->serial_setting_});
                if (!http.token) continue;
                inboxes.push_back(std::make_unique<ControlInbox>());
                u->inbox = inboxes.back().get();
                http.targets.push_back({&u->info, u->inbox});
            }
        // A command is taken after its unit's next round: the longest that
        // can take is an interval and a round of timeouts.
        const std::uint64_t wait_ms = std::uint64_t{o.interval_ms} + 10ull * o.timeout_ms + 1000;
        http.control_wait = std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms, 120000));
        const std::string plugin_version = o.plugin == GLACIO_DEFAULT_PLUGIN ? GLACIO_VERSION : "";
        metrics = std::make_unique<MetricsSink>(RunInfo{GLACIO_VERSION, o.plugin, plugin_version},
                                                watched);
        if (!o.history.empty()) {
            try {
                chart_history(*metrics, watched, o.history);
            } catch (const HistoryError& e) {
                return fail(e.what(), wire::kExitUsage);
            }
        }
        events.add(*metrics);
        server = std::make_unique<StatusServer>(*metrics, http);
        try {
            const int port = server->start();
            const std::string host = http.listen.host.find(':') != std::string::npos
                                         ? "[" + http.listen.host + "]"
                                         : http.listen.host;
            std::cerr << "glacio-host run: serving " << (http.web.tls() ? "https" : "http") << "://" << host << ":" << port
                      << "/ (metrics at /metrics, status at /api/status"
                      << (http.token ? ", control at /api/control" : "") << ")" << std::endl;
        } catch (const HttpError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }

    try {
        try {
            rig->init_settings();
        } catch (const RigError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
        for (LineRun& l : lines)
            l.poller = std::make_unique<LinePoller>(o.rounds, *l.line, *l.link, l.sim.get(),
                                                    l.units, events);
        // One thread per line beyond the first, which this one polls.
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < lines.size(); ++i)
            threads.emplace_back(poll_line, std::ref(lines[i]));
        poll_line(lines[0]);
        for (std::thread& t : threads) t.join();

        for (const LineRun& l : lines)
            if (l.error) std::rethrow_exception(l.error);
        std::vector<PolledLine> polled;
        for (const LineRun& l : lines)
            polled.push_back({l.poller.get(), l.line.get(), {l.units.begin(), l.units.end()}});
        int status = wire::kExitOk;
        for (const Summary& s : report_summaries(polled, events))
            status = worst(status, exit_status(s));
        events.round_end();
        return status;
    } catch (const OutputError& e) {
        return output_failure(e, "glacio-host run");
    } catch (const std::exception& e) {
        return fail(e.what(), wire::kExitNoData);
    }
}

}  // namespace tool
