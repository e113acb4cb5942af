#include "host/commands/run_session.h"
#include "host/events/events.h"
#include "host/commands/run_snmp.h"

#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/common/user_error.h"
#include "host/options/config.h"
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
#include "host/mqtt/sink.h"
#include "host/print/output.h"
#include "host/session/poller.h"
#include "host/session/rig.h"
#include "host/print/print.h"
#include "host/common/signals.h"
#include "host/session/sim_child.h"
#include "host/common/exit_status.h"
#include "host/common/paths.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"
#include "host/wire/tcp_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// The log file of --log, appended to, and opened anew on a reload so that a
// rotated log is left to its rotator.
struct LogFile {
    std::string path;
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
    }
};

// Whether two streams write to the same file (standard output and error
// both on a terminal, or both in the journal).
bool same_file(std::FILE* a, std::FILE* b) {
    struct stat sa {}, sb {};
    if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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
        if (r.outcome != round_outcome_name(RoundEvent::Published) || r.published.size() != glacio::kRecordSize) return true;
        for (const WatchedUnit& w : units)
            if (w.unit->port == r.port && w.unit->address == r.address && w.unit->name == r.name)
                metrics.add_history(w.unit, static_cast<double>(r.time_ms) / 1000,
                                    r.published.data());
        return true;
    });
}

// The lines of a configuration, checked whole before any is used: every
// unit's settings read and every scenario loaded.
struct Plan {
    std::vector<LineOptions> lines;
    std::vector<std::vector<Json::Value>> settings;  // by line, by unit
};

// Throws UserError naming what cannot be used.
Plan plan_of(std::vector<LineOptions> lines, const RunOptions& o) {
    if (!o.capture.empty() && lines.size() != 1)
        throw UserError("--capture: a capture holds one line, and this run polls " +
                        std::to_string(lines.size()));
    Plan p;
    p.settings.resize(lines.size());
    std::vector<std::string> labels;
    std::vector<int> addresses;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineOptions& line = lines[i];
        if (line.port && line.port->empty())
            throw UserError("--port: no port given (name a serial port, or leave --port out to "
                            "poll the simulated unit)");
        // A port on two lines could never be held by both: its second line
        // would wait for it for ever.
        for (std::size_t k = 0; k < i && line.port; ++k) {
            std::error_code same_file_error;
            const std::optional<std::string>& other = lines[k].port;
            if (other && (*other == *line.port ||
                          std::filesystem::equivalent(*other, *line.port, same_file_error)))
                throw UserError(*line.port + ": listed on two lines (lines[" + std::to_string(k) +
                                "] and lines[" + std::to_string(i) + "])");
        }
        if (!line.scenario.empty()) sim::load_site_file(line.scenario, simulated_addresses(line));
        for (const UnitOptions& u : line.units) {
            p.settings[i].push_back(u.settings.empty()
                                        ? Json::Value(Json::objectValue)
                                        : input::read_json_object_file(u.settings, "settings"));
            // Metrics, MQTT topics and control commands name a unit by its label alone.
            const std::string label = UnitInfo{static_cast<std::uint8_t>(u.address), u.name, {}}.label();
            if ((!o.listen.empty() || !o.mqtt.url.empty()) &&
                std::find(labels.begin(), labels.end(), label) != labels.end())
                throw UserError(std::string(o.listen.empty() ? "--mqtt" : "--listen") + ": unit " + label +
                                " is on more than one line; name the units in the configuration");
            labels.push_back(label);
            addresses.push_back(u.address);
        }
    }
    const std::string snmp = check_snmp_addresses(o, addresses);
    if (!snmp.empty()) throw UserError(snmp);
    p.lines = std::move(lines);
    return p;
}

// What makes a line of a reloaded configuration the line polled already:
// its port; for a simulator, its scenario, its units and its place among the
// simulators of that scenario (another simulator is another line).
std::string line_key(const std::vector<LineOptions>& lines, std::size_t i) {
    const LineOptions& line = lines[i];
    if (line.port) return "port " + *line.port;
    const auto same = [&](const LineOptions& other) {
        return !other.port && other.scenario == line.scenario &&
               address_list(other) == address_list(line) && other.baud == line.baud;
    };
    std::size_t before = 0;
    for (std::size_t j = 0; j < i; ++j) before += same(lines[j]) ? 1 : 0;
    return "sim " + std::to_string(before) + " " + address_list(line) + " " +
           std::to_string(line.baud.value_or(0)) + " " + line.scenario;
}

bool same_unit(const PolledUnit& polled, const UnitOptions& u) {
    return polled.info.address == u.address && polled.info.name == u.name;
}

std::string unit_text(const PolledUnit& u) { return "unit " + u.info.label(); }

// Everything one line needs while it is polled.
struct LineRun {
    std::string key;
    LineOptions options;
    std::string path;  // the port polled
    int baud = 0;
    wire::LineSettings settings;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LineKeeper> line;
    std::unique_ptr<Link> link;
    std::unique_ptr<LinePoller> poller;
    std::vector<PolledUnit*> units;
    std::thread thread;
    std::atomic<bool> busy{false};
    std::exception_ptr error;  // what ended this line's thread, if anything did
};

void poll_line(LineRun& l) {
    try {
        l.poller->run();
    } catch (...) {
        l.error = std::current_exception();
        request_stop();
    }
    l.busy = false;
}

// Reloads asked for over HTTP: each waits for a reload begun after it asked
// and answers with how that one went.
class ReloadDesk {
public:
    ReloadOutcome ask(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t ticket = begun_ + 1;
        request_reload();
        if (!changed_.wait_for(lock, wait, [&] { return finished_ >= ticket || closed_; }))
            return {false, true,
                    "no reload within " + std::to_string(wait.count()) + " ms (rounds in progress)"};
        if (finished_ < ticket) return {false, false, "the run is ending"};
        return last_;
    }
    // The run's thread, as it takes a reload and when it is done.
    void begin() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++begun_;
    }
    void finish(ReloadOutcome outcome) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
            last_ = std::move(outcome);
        }
        changed_.notify_all();
    }
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t begun_ = 0, finished_ = 0;
    bool closed_ = false;
    ReloadOutcome last_;
};

// The outputs that failed while the run went on (a full disk, a file size
// limit, a reader gone): each is reported as it fails, with one line on
// standard error (none for a reader that went away), and ends the run,
// whose summary still goes wherever it can.
class OutputFailures {
public:
    // Guards `sink`; with `instead`, the summary goes there when `sink`
    // failed for anything but a reader that went away.
    GuardedSink& guarded(Sink& sink, Sink* instead = nullptr) {
        guards_.push_back(std::make_unique<GuardedSink>(
            sink,
            [this, instead](std::exception_ptr e) {
                bool closed = false;
                int status = wire::kExitNoData;
                try {
                    std::rethrow_exception(e);
                } catch (const OutputError& o) {
                    closed = o.closed();
                    status = output_failure(o, "glacio-host run");
                } catch (const std::exception& o) {
                    std::cerr << "glacio-host run: " + std::string(o.what()) + "\n" << std::flush;
                }
                int none = 0;
                status_.compare_exchange_strong(none, status);
                request_stop();
                return instead != nullptr && !closed;
            },
            instead));
        return *guards_.back();
    }
    // The status of the first failure; 0 when none.
    int status() const { return status_; }

private:
    std::vector<std::unique_ptr<GuardedSink>> guards_;
    std::atomic<int> status_{0};
};

// A status and one line for an error of the start: the run does not begin.
struct StartError {
    int status;
    std::string message;
};

class Session {
public:
    explicit Session(const RunOptions& o) : o_(o) {}
    // A reload asked for over HTTP gets its answer before the server goes.
    ~Session() { desk_.close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    int run();

private:
    void start(Plan plan);
    std::unique_ptr<LineRun> make_line(const LineOptions& options,
                                       const std::vector<Json::Value>& settings);
    void serve(HttpSettings http);
    int poll();
    void reload();
    std::string apply(Plan plan);
    void reopen_log(std::string& message);
    void rehook();
    std::vector<WatchedUnit> watched() const;
    std::vector<const UnitInfo*> infos() const;
    std::vector<MqttUnit> mqtt_units();
    std::vector<ControlTarget> targets();

    const RunOptions& o_;
    std::unique_ptr<Rig> rig_;
    std::vector<std::unique_ptr<LineRun>> lines_;
    Retired retired_;
    Sinks events_;
    LogFile log_;
    std::unique_ptr<LineOutput> log_out_;
    std::map<const PolledUnit*, std::unique_ptr<ControlInbox>> inboxes_;
    std::unique_ptr<MetricsSink> metrics_;
    // Before the server, which its handlers wait on.
    ReloadDesk desk_;
    std::unique_ptr<StatusServer> server_;
    std::optional<std::string> token_;
    std::unique_ptr<MqttSink> mqtt_;
    SnmpRunPtr snmp_;
    OutputFailures failures_;
};

// A line's units added to the rig, its simulator started (for a simulated
// line), its port opened and its link made; no poller yet. Throws
// SimError, wire::SerialError, or what Rig::add throws.
std::unique_ptr<LineRun> Session::make_line(const LineOptions& lo,
                                            const std::vector<Json::Value>& settings) {
    auto l = std::make_unique<LineRun>();
    l->options = lo;
    for (std::size_t j = 0; j < lo.units.size(); ++j) {
        const UnitOptions& u = lo.units[j];
        UnitSetup setup;
        setup.info = {static_cast<std::uint8_t>(u.address), u.name, {}};
        setup.baud = lo.baud.value_or(0);
        setup.interval_ms = u.interval_ms.value_or(o_.interval_ms);
        setup.controls = u.controls;
        setup.settings = settings[j];
        l->units.push_back(&rig_->add(setup));
    }
    l->path = lo.port.value_or("");
    if (!lo.port) {
        std::vector<std::string> command{o_.sim};
        if (!simulated_addresses(lo).empty())
            command.insert(command.end(), {"--address", address_list(lo)});
        if (lo.baud) command.insert(command.end(), {"--baud", std::to_string(*lo.baud)});
        l->sim = std::make_unique<SimProcess>(command, lo.scenario);
        l->path = l->sim->slave_path();
    }
    l->baud = l->units.front()->protocol->serial_setting_;
    l->settings = {l->baud, lo.parity, lo.stop_bits, lo.rs485};
    l->line = std::make_unique<LineKeeper>(l->path, l->settings, events_);
    // A line that is not there yet is polled once it appears (open() leaves
    // it down); only one that can never work throws.
    l->line->open();
    for (PolledUnit* u : l->units) u->info.port = l->path;
    l->link = std::make_unique<Link>(
        l->line->channel(), LinkSettings{static_cast<int>(o_.timeout_ms), l->baud, &stop_requested},
        events_);
    return l;
}

std::string polling_text(const LineRun& l) {
    std::string addresses;
    for (const PolledUnit* u : l.units)
        addresses += (addresses.empty() ? "" : ", ") + std::to_string(u->info.address);
    return "polling " + (l.options.port ? l.path : "a simulated unit on PTY " + l.path) + ", " +
           std::to_string(l.baud) + " baud " + wire::frame_format(l.settings) +
           (l.settings.rs485 ? " RS-485" : "") + ", unit address" +
           (l.units.size() == 1 ? " " : "es ") + addresses;
}

void Session::rehook() {
    std::vector<std::pair<PolledUnit*, Link*>> hooked;
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units) hooked.emplace_back(u, l->link.get());
    rig_->hook(hooked, events_);
}

std::vector<WatchedUnit> Session::watched() const {
    std::vector<WatchedUnit> w;
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units) w.push_back({&u->info, u->protocol->serial_setting_});
    return w;
}

std::vector<const UnitInfo*> Session::infos() const {
    std::vector<const UnitInfo*> i;
    for (const auto& l : lines_)
        for (const PolledUnit* u : l->units) i.push_back(&u->info);
    return i;
}

// The units published over MQTT, each with its inbox with --mqtt-control
// (shared with /api/control).
std::vector<MqttUnit> Session::mqtt_units() {
    std::vector<MqttUnit> published;
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units) {
            if (o_.mqtt.control) {
                std::unique_ptr<ControlInbox>& inbox = inboxes_[u];
                if (!inbox) inbox = std::make_unique<ControlInbox>();
                u->inbox = inbox.get();
            }
            published.push_back({&u->info, o_.mqtt.control ? u->inbox : nullptr});
        }
    return published;
}

// The units that take commands over HTTP, each with its inbox.
std::vector<ControlTarget> Session::targets() {
    std::vector<ControlTarget> t;
    if (!token_) return t;
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units) {
            std::unique_ptr<ControlInbox>& inbox = inboxes_[u];
            if (!inbox) inbox = std::make_unique<ControlInbox>();
            u->inbox = inbox.get();
            t.push_back({&u->info, u->inbox});
        }
    return t;
}

// The lines started, in the order given, and the sinks hung on the stream.
// Throws StartError.
void Session::start(Plan plan) {
    try {
        rig_ = std::make_unique<Rig>(o_.plugin);
    } catch (const std::exception& e) {
        throw StartError{wire::kExitUsage, e.what()};
    }
    for (std::size_t i = 0; i < plan.lines.size(); ++i) {
        std::unique_ptr<LineRun> l;
        const bool port = plan.lines[i].port.has_value();
        try {
            l = make_line(plan.lines[i], plan.settings[i]);
        } catch (const SimError& e) {
            throw StartError{wire::kExitNoData, e.what()};
        } catch (const wire::SerialError& e) {
            throw StartError{port ? wire::kExitUsage : wire::kExitNoData, e.what()};
        } catch (const std::exception& e) {
            throw StartError{wire::kExitUsage, e.what()};
        }
        l->key = line_key(plan.lines, i);
        lines_.push_back(std::move(l));
    }
}

void Session::serve(HttpSettings http) {
    // A command is taken after its unit's next round: the longest that can
    // take is an interval and a round of timeouts. So is a reload.
    const std::uint64_t wait_ms = std::uint64_t{o_.interval_ms} + 10ull * o_.timeout_ms + 1000;
    http.control_wait = std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms, 120000));
    token_ = http.token;
    http.targets = targets();
    if (o_.web_reload) {
        const auto wait = http.control_wait;
        http.reload = [this, wait] { return desk_.ask(wait); };
    }
    const std::string plugin_version = o_.plugin == default_plugin() ? GLACIO_VERSION : "";
    char machine[256] = {};
    if (gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
    metrics_ = std::make_unique<MetricsSink>(
        RunInfo{GLACIO_VERSION, o_.plugin, plugin_version, o_.site, machine, o_.fields}, watched());
    if (!o_.history.empty()) chart_history(*metrics_, watched(), o_.history);
    events_.add(*metrics_);
    server_ = std::make_unique<StatusServer>(*metrics_, http);
    const int port = server_->start();
    const std::string host = http.listen.host.find(':') != std::string::npos
                                 ? "[" + http.listen.host + "]"
                                 : http.listen.host;
    std::cerr << "glacio-host run: serving " << (http.web.tls() ? "https" : "http") << "://" << host << ":" << port
              << "/ (metrics at /metrics, status at /api/status"
              << (http.token ? ", control at /api/control" : "")
              << (o_.web_reload ? ", reload at /-/reload" : "") << ")" << std::endl;
}

int Session::run() {
    Plan plan;
    try {
        plan = plan_of(o_.lines, o_);
    } catch (const UserError& e) {
        return fail(e.what(), wire::kExitUsage);
    }

    // Where to serve and the control token, read once before anything starts.
    HttpSettings http;
    if (!o_.listen.empty()) {
        try {
            http.listen = parse_listen(o_.listen);
            if (!o_.control_token_file.empty()) http.token = read_token_file(o_.control_token_file);
            if (!o_.web_config.empty()) http.web = read_web_config(o_.web_config);
        } catch (const UserError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }
    // The first line's settings, for the capture's header.
    const std::vector<Json::Value> first_settings =
        plan.settings.empty() ? std::vector<Json::Value>{} : plan.settings.front();

    if (!o_.log.empty()) {
        log_.path = o_.log;
        log_.file = std::fopen(o_.log.c_str(), "ae");
        if (log_.file == nullptr)
            return fail(o_.log + ": cannot open: " + std::strerror(errno), wire::kExitUsage);
    }
    std::unique_ptr<HistorySink> history;
    if (!o_.history.empty()) {
        try {
            history = std::make_unique<HistorySink>(
                o_.history, std::string("glacio-host ") + GLACIO_VERSION, o_.plugin);
            if (o_.history_retain_ms != 0) history->retain(o_.history_retain_ms);
        } catch (const HistoryError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }

    const StopSignals signals(true);
    std::unique_ptr<CaptureSink> capture;
    try {
        start(std::move(plan));
    } catch (const StartError& e) {
        return fail(e.message, e.status);
    }
    for (const auto& l : lines_) {
        if (!o_.capture.empty()) {
            try {
                capture = std::make_unique<CaptureSink>(
                    o_.capture, capture_header(o_, l->options, first_settings, l->path, l->baud,
                                               GLACIO_VERSION),
                    o_.overwrite);
            } catch (const CaptureError& e) {
                return fail(e.what(), wire::kExitUsage);
            }
            events_.add(failures_.guarded(*capture));
        }
        std::cerr << "glacio-host run: " << polling_text(*l) << '\n';
    }
    rehook();

    const PluginOutput output(o_.verbose);
    LineOutput out(output.out(), "standard output");
    LineOutput err(stderr, "standard error");
    TextSink text(out, o_.quiet, o_.fields);
    JsonSink json(out, o_.quiet, o_.fields);
    // Events reach standard error whatever standard output shows, unless
    // they are on it already as text and it is the same file.
    TextSink events_shown(err, TextSink::Shows::Events);
    // The summary when standard output fails.
    TextSink text_err(err, true);
    JsonSink json_err(err, true);
    // Before the printers: a round is in the file before its line is printed.
    if (history) events_.add(failures_.guarded(*history));
    events_.add(failures_.guarded(o_.json ? static_cast<Sink&>(json) : text,
                                  o_.json ? static_cast<Sink*>(&json_err) : &text_err));
    std::unique_ptr<Sink> log_sink;
    if (log_.file != nullptr) {
        log_out_ = std::make_unique<LineOutput>(log_.file, o_.log, true);
        if (o_.json)
            log_sink = std::make_unique<JsonSink>(*log_out_, false, o_.fields);
        else
            log_sink = std::make_unique<TextSink>(*log_out_, false, o_.fields);
        events_.add(failures_.guarded(*log_sink));
    }
    if (o_.json || o_.quiet || !same_file(output.out(), stderr)) events_.add(events_shown);
    FrameLog frames(err);
    if (o_.verbose) events_.add(frames);

    // --listen: a sink that publishes a snapshot after every round, and the
    // HTTP server that reads those snapshots from threads of its own.
    if (!o_.listen.empty()) {
        try {
            serve(std::move(http));
        } catch (const UserError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
    }

    // --mqtt: every unit published to the broker; its commands share the
    // units' inboxes with /api/control.
    if (!o_.mqtt.url.empty()) {
        const std::uint64_t wait_ms = std::uint64_t{o_.interval_ms} + 10ull * o_.timeout_ms + 1000;
        try {
            MqttSettings settings = mqtt_settings(o_.mqtt);
            settings.fields = o_.fields;
            mqtt_ = std::make_unique<MqttSink>(
                std::move(settings), mqtt_units(),
                std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms, 120000)));
            const std::string said = mqtt_->start();
            std::cerr << "glacio-host run: " << said << std::endl;
        } catch (const MqttError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
        events_.add(*mqtt_);
    }

    // --agentx: the SNMP sink, and its subagent on a thread of its own.
    std::string snmp_error;
    snmp_ = start_snmp(o_, infos(), events_, snmp_error);
    if (!snmp_error.empty()) return fail(snmp_error, wire::kExitUsage);

    try {
        try {
            rig_->init_settings();
        } catch (const RigError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
        for (auto& l : lines_) {
            l->line->report_unopened();
            l->poller = std::make_unique<LinePoller>(o_.rounds, *l->line, *l->link, l->sim.get(),
                                                     l->units, events_);
        }
        const int status = poll();
        return failures_.status() != 0 ? failures_.status() : status;
    } catch (const OutputError& e) {
        return output_failure(e, "glacio-host run");
    } catch (const std::exception& e) {
        return fail(e.what(), wire::kExitNoData);
    }
}

// Polls every line on a thread of its own until all are done or a stop is
// asked for; on a reload, until the lines have stopped between rounds, then
// again after it. Then the summaries.
int Session::poll() {
    for (;;) {
        for (auto& l : lines_) {
            if (l->sim != nullptr && l->sim->ended()) continue;
            l->busy = true;
            l->thread = std::thread(poll_line, std::ref(*l));
        }
        const auto busy = [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [](const std::unique_ptr<LineRun>& l) { return l->busy.load(); });
        };
        while (busy() && !stop_requested() && !reload_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto& l : lines_)
            if (l->thread.joinable()) l->thread.join();
        for (const auto& l : lines_)
            if (l->error) std::rethrow_exception(l->error);
        if (stop_requested() || !take_reload()) break;
        reload();
    }
    std::vector<PolledLine> polled;
    for (const auto& l : lines_)
        polled.push_back({l->poller.get(), l->line.get(), {l->units.begin(), l->units.end()}});
    int status = wire::kExitOk;
    for (const Summary& s : report_summaries(polled, events_, retired_))
        status = worst(status, exit_status(s));
    events_.round_end();
    return status;
}

void Session::reopen_log(std::string& message) {
    if (log_.file == nullptr) return;
    std::FILE* fresh = std::fopen(log_.path.c_str(), "ae");
    if (fresh == nullptr) {
        message += "; " + log_.path + ": cannot open anew: " + std::strerror(errno) +
                   " (still written where it was)";
        return;
    }
    log_out_->flush();
    log_out_->switch_to(fresh);
    std::fclose(log_.file);
    log_.file = fresh;
    message += "; log " + log_.path + " opened anew";
}

// With every line stopped between rounds: the log opened anew, and the
// configuration read again and put in place whole, or not at all.
void Session::reload() {
    desk_.begin();
    ReloadOutcome outcome{true, false, {}};
    if (o_.config.empty()) {
        outcome.message = "reloaded (the lines come from the command line: nothing to read again)";
    } else {
        try {
            outcome.message = "reloaded " + o_.config + ": " + apply(plan_of(read_run_config(o_.config), o_));
        } catch (const std::exception& e) {
            const std::string what = e.what();
            outcome.done = false;
            outcome.message = "reload refused: " +
                              (what.rfind(o_.config, 0) == 0 ? what : o_.config + ": " + what) +
                              "; polling goes on as before";
        }
    }
    reopen_log(outcome.message);
    // The lines are polled by new threads from now on.
    if (metrics_) metrics_->set_units(watched());
    set_snmp_units(snmp_.get(), infos());
    if (mqtt_) mqtt_->set_units(mqtt_units());
    events_.note(Stamp::now(), outcome.message);
    events_.round_end();
    desk_.finish(outcome);
}

// Puts `plan` in place of the lines polled: a line polled already keeps
// its port, and its units that stay keep their devices, counts, round
// numbers and stale state; new lines and units are made, the others taken
// out. What changed, in words; throws (nothing changed) when a new line or
// unit cannot be made.
std::string Session::apply(Plan plan) {
    const std::size_t n = plan.lines.size();
    std::vector<LineRun*> kept(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string key = line_key(plan.lines, i);
        for (const auto& l : lines_)
            if (l->key == key && std::find(kept.begin(), kept.end(), l.get()) == kept.end())
                kept[i] = l.get();
        if (kept[i] != nullptr && kept[i]->options.baud != plan.lines[i].baud)
            throw UserError("lines[" + std::to_string(i) + "].baud: " + kept[i]->path +
                            " is polled at " + std::to_string(kept[i]->baud) +
                            " baud; a new speed takes a restart");
    }
    if (!o_.capture.empty()) {
        bool same = kept[0] != nullptr && kept[0]->units.size() == plan.lines[0].units.size();
        for (std::size_t j = 0; same && j < kept[0]->units.size(); ++j)
            same = same_unit(*kept[0]->units[j], plan.lines[0].units[j]);
        if (!same)
            throw UserError("--capture: the captured line and its units stay as the run began");
    }

    // Everything new made first, so that nothing changes if one fails.
    std::vector<std::unique_ptr<LineRun>> fresh(n);
    std::vector<std::vector<PolledUnit*>> joining(n);
    const std::size_t first_device = rig_->units().size();
    for (std::size_t i = 0; i < n; ++i) {
        const LineOptions& lo = plan.lines[i];
        if (kept[i] == nullptr) {
            fresh[i] = make_line(lo, plan.settings[i]);
            fresh[i]->key = line_key(plan.lines, i);
            continue;
        }
        for (std::size_t j = 0; j < lo.units.size(); ++j) {
            const UnitOptions& u = lo.units[j];
            if (std::any_of(kept[i]->units.begin(), kept[i]->units.end(),
                            [&](const PolledUnit* p) { return same_unit(*p, u); }))
                continue;
            UnitSetup setup;
            setup.info = {static_cast<std::uint8_t>(u.address), u.name, kept[i]->path};
            setup.baud = lo.baud.value_or(0);
            setup.interval_ms = u.interval_ms.value_or(o_.interval_ms);
            setup.settings = plan.settings[i][j];
            joining[i].push_back(&rig_->add(setup));
        }
    }
    rig_->init_settings(first_device);

    std::vector<std::string> changes;
    const auto retire = [&](LineRun& l, PolledUnit* u, bool whole_line) {
        Summary s = l.poller->remove(*u);
        s.line_losses = l.line->losses();
        s.reopened = l.line->reopened();
        // Taken out on purpose: neither stale nor down at the end.
        s.stale = s.line_down = false;
        retired_.units.emplace_back(u, s);
        u->inbox = nullptr;
        if (!whole_line) changes.push_back("removed " + unit_text(*u) + " on " + l.path);
    };
    // Lines no longer polled.
    std::vector<std::unique_ptr<LineRun>> lines;
    for (auto& l : lines_) {
        if (std::find(kept.begin(), kept.end(), l.get()) != kept.end()) continue;
        for (PolledUnit* u : l->units) retire(*l, u, true);
        retired_.line_losses += l->line->losses();
        retired_.reopened += l->line->reopened();
        changes.push_back("removed the line " + l->path);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh[i] != nullptr) {
            LineRun& l = *fresh[i];
            l.line->report_unopened();
            l.poller = std::make_unique<LinePoller>(o_.rounds, *l.line, *l.link, l.sim.get(),
                                                    l.units, events_);
            changes.push_back(polling_text(l));
            lines.push_back(std::move(fresh[i]));
            continue;
        }
        LineRun& l = *kept[i];
        const LineOptions& lo = plan.lines[i];
        std::vector<PolledUnit*> units;
        for (PolledUnit* u : l.units) {
            const auto stays = std::find_if(lo.units.begin(), lo.units.end(),
                                            [&](const UnitOptions& o) { return same_unit(*u, o); });
            if (stays == lo.units.end()) {
                retire(l, u, false);
                continue;
            }
            u->interval_ms = stays->interval_ms.value_or(o_.interval_ms);
            units.push_back(u);
        }
        for (PolledUnit* u : joining[i]) {
            l.poller->add(*u);
            units.push_back(u);
            changes.push_back("added " + unit_text(*u) + " on " + l.path);
        }
        l.units = std::move(units);
        l.options = lo;
        for (auto& owned : lines_)
            if (owned.get() == &l) lines.push_back(std::move(owned));
    }
    // What is left in lines_ is taken down: its simulator stopped, its port closed.
    lines_ = std::move(lines);
    rehook();
    if (server_) server_->set_targets(targets());

    std::size_t units = 0;
    for (const auto& l : lines_) units += l->units.size();
    std::string text = std::to_string(lines_.size()) + (lines_.size() == 1 ? " line, " : " lines, ") +
                       std::to_string(units) + (units == 1 ? " unit" : " units");
    if (changes.empty()) return text + ", no change";
    text += " (";
    for (std::size_t i = 0; i < changes.size(); ++i) text += (i == 0 ? "" : "; ") + changes[i];
    return text + ")";
}

}  // namespace

int run_session(const RunOptions& o) { return Session(o).run(); }

}  // namespace tool
