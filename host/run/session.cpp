#include "host/run/session.h"

#include "host/common/exit_status.h"
#include "host/common/signals.h"
#include "host/common/std_streams.h"
#include "host/common/user_error.h"
#include "host/options/config.h"
#include "host/run/plan.h"
#include "host/run/reload.h"
#include "host/run/reload_desk.h"
#include "host/session/poller.h"
#include "host/session/rig.h"
#include "host/session/sim_child.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tool::run {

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

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A run a service manager stopped (SIGTERM) did what it was asked to, even
// with a unit stale or a line down at that moment: 4, which the unit counts
// as a success, in place of 1 or 3. Ctrl-C keeps the table's status.
int after_stop(int status) {
    const bool failing = status == wire::kExitNoData || status == wire::kExitControl;
    return failing && stop_signal() == SIGTERM ? wire::kExitStopped : status;
}

std::string unit_text(const PolledUnit& u) { return "unit " + u.info.label(); }

// Everything one line needs while it is polled.
struct LineRun {
    std::string key;
    LineOptions options;
    std::vector<Json::Value> settings;  // of its units, in order
    int baud = 0;
    wire::LineSettings line_settings;
    MadeLine made;
    std::unique_ptr<LinePoller> poller;
    std::vector<PolledUnit*> units;
    std::thread thread;
    std::atomic<bool> busy{false};
    std::exception_ptr error;  // what ended this line's thread, if anything did
    const std::string& path() const { return made.path; }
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

std::string polling_text(const LineRun& l) {
    std::string addresses;
    for (const PolledUnit* u : l.units)
        addresses += (addresses.empty() ? "" : ", ") + std::to_string(u->info.address);
    return "polling " + (l.options.port ? l.path() : "a simulated unit on PTY " + l.path()) + ", " +
           std::to_string(l.baud) + " baud " + wire::frame_format(l.line_settings) +
           (l.line_settings.rs485 ? " RS-485" : "") + ", unit address" +
           (l.units.size() == 1 ? " " : "es ") + addresses;
}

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

class Session : public RunContext {
public:
    Session(const RunOptions& o, RunSetup setup)
        : o_(o),
          version_(std::move(setup.version)),
          maker_(setup.lines ? std::move(setup.lines) : std::make_unique<SystemLines>(o.sim)),
          plugs_(std::move(setup.plugs)) {}
    // A reload asked for from outside gets its answer before the sinks go.
    ~Session() override { desk_.close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    int run();

    // RunContext
    const RunOptions& options() const override { return o_; }
    const std::string& version() const override { return version_; }
    std::vector<RunUnit> units() const override;
    std::vector<RunLine> lines() const override;
    ControlInbox* inbox(const UnitInfo& unit) override;
    void add(Sink& sink) override { events_.add(sink); }
    void add_guarded(Sink& sink, Sink* instead) override {
        events_.add(failures_.guarded(sink, instead));
    }
    void say(const std::string& text) override { said_.push_back(text); }
    std::chrono::milliseconds control_wait() const override;
    ReloadOutcome reload(std::chrono::milliseconds wait) override { return desk_.ask(wait); }
    LastReload last_reload() const override { return last_reload_; }
    void published_since(double seconds, const Kept& each) override;
    void add_figures(const FigureSource& source) override {
        const std::lock_guard<std::mutex> lock(figures_mutex_);
        figures_.push_back(&source);
    }
    std::vector<const FigureSource*> figure_sources() const override {
        const std::lock_guard<std::mutex> lock(figures_mutex_);
        return figures_;
    }
    KeptReader kept_reader() override;

private:
    void start(Plan plan);
    std::unique_ptr<LineRun> make_line(const LineOptions& options,
                                       const std::vector<Json::Value>& settings);
    void add_poller(LineRun& l);
    int poll();
    void reload_now();
    std::string apply(Plan plan);
    std::string take_members(const ConfigExtras& next);
    void rehook();
    const KeptRounds* kept_rounds() const;

    // Taken down from the last: the plugs' sinks and servers first, then
    // the inboxes and the reload desk they use, then the lines and the rig.
    // The run's options, as a reload changes them, and the configuration's
    // members besides its lines as last read: a member is in effect where
    // the option is what the configuration gave (no command-line option
    // over it).
    RunOptions o_;
    ConfigExtras extras_;
    LastReload last_reload_{true, now_seconds()};
    const std::string version_;
    std::unique_ptr<LineMaker> maker_;
    std::unique_ptr<Rig> rig_;
    std::vector<std::unique_ptr<LineRun>> lines_;
    Retired retired_;
    Sinks events_;
    std::map<const UnitInfo*, std::unique_ptr<ControlInbox>> inboxes_;
    OutputFailures failures_;
    ReloadDesk desk_;
    // The plugs' figures, read by the server's threads; before the plugs,
    // which take their servers down first.
    mutable std::mutex figures_mutex_;
    std::vector<const FigureSource*> figures_;
    SinkPlugs plugs_;
    std::vector<std::string> said_;
};

std::vector<RunUnit> Session::units() const {
    std::vector<RunUnit> u;
    for (const auto& l : lines_)
        for (const PolledUnit* p : l->units) u.push_back({&p->info, p->protocol->serial_setting_});
    return u;
}

std::vector<RunLine> Session::lines() const {
    std::vector<RunLine> r;
    for (const auto& l : lines_) r.push_back({&l->options, l->path(), l->baud, &l->settings});
    return r;
}

ControlInbox* Session::inbox(const UnitInfo& unit) {
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units)
            if (&u->info == &unit) {
                std::unique_ptr<ControlInbox>& inbox = inboxes_[&u->info];
                if (!inbox) inbox = std::make_unique<ControlInbox>();
                u->inbox = inbox.get();
                return u->inbox;
            }
    return nullptr;
}

// A command is taken after its unit's next round: the longest that can
// take is an interval and a round of timeouts. So is a reload.
std::chrono::milliseconds Session::control_wait() const {
    const std::uint64_t wait_ms = std::uint64_t{o_.interval_ms} + 10ull * o_.timeout_ms + 1000;
    return std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms, 120000));
}

// The plug the run asked for whose sink keeps the rounds; null for none.
const KeptRounds* Session::kept_rounds() const {
    for (const auto& plug : plugs_)
        if (const auto* kept = dynamic_cast<const KeptRounds*>(plug.get());
            kept && plug->wanted(o_))
            return kept;
    return nullptr;
}

void Session::published_since(double seconds, const Kept& each) {
    if (const KeptRounds* kept = kept_rounds()) kept->published_since(o_, units(), seconds, each);
}

KeptReader Session::kept_reader() {
    if (const KeptRounds* kept = kept_rounds())
        return [kept, options = std::make_shared<const RunOptions>(o_)](
                   const KeptUnit& unit, std::int64_t after_ms, std::size_t most,
                   const KeptEach& each) {
            kept->published_after(*options, unit, after_ms, most, each);
        };
    return {};
}

// A line's units added to the rig and its line made (a simulator started
// for a simulated line, its port opened); no poller yet. Throws SimError,
// wire::SerialError, or what Rig::add throws.
std::unique_ptr<LineRun> Session::make_line(const LineOptions& lo,
                                            const std::vector<Json::Value>& settings) {
    auto l = std::make_unique<LineRun>();
    l->options = lo;
    l->settings = settings;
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
    l->baud = l->units.front()->protocol->serial_setting_;
    l->line_settings = {l->baud, lo.parity, lo.stop_bits, lo.rs485};
    l->made = maker_->make(lo, l->line_settings,
                           LinkSettings{static_cast<int>(o_.timeout_ms), l->baud, &stop_requested},
                           events_);
    for (PolledUnit* u : l->units) u->info.port = l->path();
    return l;
}

void Session::add_poller(LineRun& l) {
    l.made.line->report_unopened();
    l.poller = std::make_unique<LinePoller>(o_.rounds, *l.made.line, *l.made.link, l.made.sim.get(),
                                            l.units, events_);
}

void Session::rehook() {
    std::vector<std::pair<PolledUnit*, Link*>> hooked;
    for (const auto& l : lines_)
        for (PolledUnit* u : l->units) hooked.emplace_back(u, l->made.link.get());
    rig_->hook(hooked, events_);
}

// The lines started, in the order given. Throws StartError.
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

int Session::run() {
    Plan plan;
    try {
        if (!o_.config.empty()) read_run_config(o_.config, &extras_);
        plan = plan_of(o_.lines, o_, plugs_);
        for (const auto& plug : plugs_)
            if (plug->wanted(o_)) plug->prepare(*this);
    } catch (const UserError& e) {
        return fail(e.what(), wire::kExitUsage);
    }

    const StopSignals signals(true);
    try {
        start(std::move(plan));
    } catch (const StartError& e) {
        return fail(e.message, e.status);
    }
    rehook();
    try {
        for (const auto& plug : plugs_)
            if (plug->wanted(o_)) plug->make(*this);
    } catch (const UserError& e) {
        return fail(e.what(), wire::kExitUsage);
    }
    for (const auto& l : lines_) std::cerr << "glacio-host run: " << polling_text(*l) << '\n';
    for (const std::string& text : said_) std::cerr << "glacio-host run: " << text << '\n';
    std::cerr << std::flush;
    said_.clear();

    try {
        try {
            rig_->init_settings();
        } catch (const RigError& e) {
            return fail(e.what(), wire::kExitUsage);
        }
        for (auto& l : lines_) add_poller(*l);
        const int status = poll();
        return failures_.status() != 0 ? failures_.status() : after_stop(status);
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
            if (l->made.sim != nullptr && l->made.sim->ended()) continue;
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
        if (stop_requested() || !tool::take_reload()) break;
        reload_now();
    }
    std::vector<PolledLine> polled;
    for (const auto& l : lines_)
        polled.push_back({l->poller.get(), l->made.line.get(), {l->units.begin(), l->units.end()}});
    int status = wire::kExitOk;
    for (const Summary& s : report_summaries(polled, events_, retired_))
        status = worst(status, exit_status(s));
    events_.round_end();
    return status;
}

// With every line stopped between rounds: the configuration read again and
// put in place whole, or not at all; then every sink told.
void Session::reload_now() {
    desk_.begin();
    ReloadOutcome outcome{true, false, {}};
    if (o_.config.empty()) {
        outcome.message = "reloaded (the lines come from the command line: nothing to read again)";
    } else {
        try {
            ConfigExtras next;
            Plan plan = plan_of(read_run_config(o_.config, &next), o_, plugs_);
            std::string lines = apply(std::move(plan));
            const std::string members = take_members(next);
            const std::string same = ", no change";
            if (!members.empty() && lines.size() > same.size() &&
                lines.compare(lines.size() - same.size(), same.size(), same) == 0)
                lines.resize(lines.size() - same.size());
            outcome.message = "reloaded " + o_.config + ": " + lines + members;
        } catch (const std::exception& e) {
            const std::string what = e.what();
            outcome.done = false;
            outcome.message = "reload refused: " +
                              (what.rfind(o_.config, 0) == 0 ? what : o_.config + ": " + what) +
                              "; polling goes on as before";
        }
    }
    last_reload_.successful = outcome.done;
    if (outcome.done) last_reload_.success_time = now_seconds();
    // The lines are polled by new threads from now on.
    for (const auto& plug : plugs_)
        if (plug->wanted(o_)) plug->reloaded(*this, outcome.message);
    events_.note(Stamp::now(), outcome.message);
    events_.round_end();
    desk_.finish(outcome);
}

// The configuration's members besides its lines, read again: what a reload
// can change is put in place (the site's name), what takes a restart is
// named (fields, mqtt, modbus, history, history_retain); a member the command line
// gives stays as it gave it. What it says, "" when the file changed none.
std::string Session::take_members(const ConfigExtras& next) {
    std::string taken;
    std::vector<const char*> restart;
    if (next.site != extras_.site && o_.site == extras_.site) {
        o_.site = next.site;
        taken = "; site \"" + (next.site.empty() ? std::string("(the host's name)") : next.site) +
                "\" taken";
    }
    if (!(next.fields == extras_.fields) && o_.fields_file.empty()) restart.push_back("fields");
    if (next.has_mqtt != extras_.has_mqtt || !(next.mqtt == extras_.mqtt))
        restart.push_back("mqtt");
    if (next.has_modbus != extras_.has_modbus || !(next.modbus == extras_.modbus))
        restart.push_back("modbus");
    if (next.history != extras_.history && o_.history == extras_.history)
        restart.push_back("history");
    if (next.history_retain != extras_.history_retain) restart.push_back("history_retain");
    if (!restart.empty()) {
        taken += "; ";
        for (std::size_t i = 0; i < restart.size(); ++i)
            taken += std::string(i == 0 ? "" : ", ") + restart[i];
        taken += restart.size() == 1 ? " changed, takes a restart" : " changed, take a restart";
    }
    // What takes a restart is named until the file is as the run began.
    extras_.site = next.site;
    return taken;
}

// Puts `plan` in place of the lines polled: a line polled already keeps
// its port, and its units that stay keep their devices, counts, round
// numbers and stale state; new lines and units are made, the others taken
// out. What changed, in words; throws (nothing changed) when a new line or
// unit cannot be made.
std::string Session::apply(Plan plan) {
    const std::size_t n = plan.lines.size();
    std::vector<PolledLineKey> polled;
    for (const auto& l : lines_) {
        PolledLineKey k{l->key, l->path(), l->options.baud, l->baud, {}};
        for (const PolledUnit* u : l->units) k.units.push_back({u->info.address, u->info.name});
        polled.push_back(std::move(k));
    }
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(line_key(plan.lines, i));
    const Reload r = plan_reload(polled, plan.lines, keys);

    // Everything new made first, so that nothing changes if one fails.
    std::vector<std::unique_ptr<LineRun>> fresh(n);
    std::vector<std::vector<PolledUnit*>> joining(n);
    const std::size_t first_device = rig_->units().size();
    for (std::size_t i = 0; i < n; ++i) {
        const LineOptions& lo = plan.lines[i];
        if (!r.lines[i].kept) {
            fresh[i] = make_line(lo, plan.settings[i]);
            fresh[i]->key = keys[i];
            continue;
        }
        const LineRun& kept = *lines_[*r.lines[i].kept];
        for (std::size_t j : r.lines[i].joins) {
            const UnitOptions& u = lo.units[j];
            UnitSetup setup;
            setup.info = {static_cast<std::uint8_t>(u.address), u.name, kept.path()};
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
        s.line_losses = l.made.line->losses();
        s.reopened = l.made.line->reopened();
        // Taken out on purpose: neither stale nor down at the end.
        s.stale = s.line_down = false;
        retired_.units.emplace_back(u, s);
        u->inbox = nullptr;
        if (!whole_line) changes.push_back("removed " + unit_text(*u) + " on " + l.path());
    };
    for (std::size_t k : r.dropped) {
        LineRun& l = *lines_[k];
        for (PolledUnit* u : l.units) retire(l, u, true);
        retired_.line_losses += l.made.line->losses();
        retired_.reopened += l.made.line->reopened();
        changes.push_back("removed the line " + l.path());
    }
    std::vector<std::unique_ptr<LineRun>> lines;
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh[i] != nullptr) {
            add_poller(*fresh[i]);
            changes.push_back(polling_text(*fresh[i]));
            lines.push_back(std::move(fresh[i]));
            continue;
        }
        LineRun& l = *lines_[*r.lines[i].kept];
        const LineOptions& lo = plan.lines[i];
        std::vector<PolledUnit*> units;
        for (std::size_t j = 0; j < l.units.size(); ++j) {
            PolledUnit* u = l.units[j];
            const std::optional<std::size_t> stays = r.lines[i].stays[j];
            if (!stays) {
                retire(l, u, false);
                continue;
            }
            u->interval_ms = lo.units[*stays].interval_ms.value_or(o_.interval_ms);
            units.push_back(u);
        }
        for (PolledUnit* u : joining[i]) {
            l.poller->add(*u);
            units.push_back(u);
            changes.push_back("added " + unit_text(*u) + " on " + l.path());
        }
        l.units = std::move(units);
        l.options = lo;
        l.settings = plan.settings[i];
        lines.push_back(std::move(lines_[*r.lines[i].kept]));
    }
    // What is left in lines_ is taken down: its simulator stopped, its port closed.
    lines_ = std::move(lines);
    rehook();

    std::size_t units = 0;
    for (const auto& l : lines_) units += l->units.size();
    std::string text = std::to_string(lines_.size()) +
                       (lines_.size() == 1 ? " line, " : " lines, ") + std::to_string(units) +
                       (units == 1 ? " unit" : " units");
    if (changes.empty()) return text + ", no change";
    text += " (";
    for (std::size_t i = 0; i < changes.size(); ++i) text += (i == 0 ? "" : "; ") + changes[i];
    return text + ")";
}

}  // namespace

int run_session(const RunOptions& options, RunSetup setup) {
    return Session(options, std::move(setup)).run();
}

}  // namespace tool::run
