// glacio-host rerun: a capture played back through the live run's own poll
// loop, link, decoder and a plugin, with no line and no waiting. The
// answers come from the capture chunk by chunk at the capture's times; every
// request the plugin makes is checked against the one the capture holds.
#include "glacio8000/record.h"
#include "host/capture/reader.h"
#include "host/capture/writer.h"
#include "host/commands/commands.h"
#include "host/common/exit_status.h"
#include "host/common/json_writer.h"
#include "host/common/signals.h"
#include "host/common/user_error.h"
#include "host/history/time.h"
#include "host/input/run_files.h"
#include "host/lines/capture_line.h"
#include "host/print/output.h"
#include "host/print/print.h"
#include "host/session/line.h"
#include "host/session/link.h"
#include "host/session/poller.h"
#include "host/session/rig.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

namespace tool {

namespace {

constexpr int kExitSame = 0;
constexpr int kExitDifferent = 1;

constexpr const char* kRerunExitHelp =
    "Exit status:\n"
    "  0    every request the plugin made was the one the capture holds\n"
    "  1    a request differed (the first difference is printed)\n"
    "  2    bad arguments, capture or plugin\n"
    "  141  standard output closed by its reader\n";

int fail(const std::string& message) { return report_user_error(message, "glacio-host rerun"); }

// Hands the poll loop's events on with the capture's times in place of the
// clock's, and nothing once the re-run has left the capture: to the printer,
// and to the re-run's own capture if one is written.
class Retimed : public Sink {
public:
    Retimed(Sink& to, CaptureLine& line) : to_(to), line_(line) {}
    void keep(Sink& capture) { kept_ = &capture; }

    bool open() const { return !line_.difference() && !line_.ended() && line_.lost().empty(); }
    Stamp at(const Stamp& t) {
        Stamp s = line_.stamp();
        s.unit = t.unit;
        return s;
    }
    long long took_ms() {
        const long long ms = (line_.us() - started_us_) / 1000;
        starting_ = true;
        return ms;
    }

    // The link's stamps are the capture's already.
    void raw(const Stamp& t, bool sent, const std::uint8_t* bytes, std::size_t n) override {
        if (sent && starting_) {
            started_us_ = line_.us();
            starting_ = false;
        }
        if (open() && kept_ != nullptr) kept_->raw(t, sent, bytes, n);
    }
    void request(const Stamp& t, const RequestEvent& e) override {
        if (open() && kept_ != nullptr) kept_->request(at(t), e);
    }
    void late(const Stamp& t, const LateEvent& e) override {
        if (open() && kept_ != nullptr) kept_->late(t, e);
    }
    void line(const Stamp& t, const LineEvent& e) override {
        if (open()) each([&](Sink& s) { s.line(at(t), e); });
    }
    void round(const Stamp& t, const RoundEvent& e) override {
        RoundEvent r = e;
        r.ms = took_ms();
        if (open()) each([&](Sink& s) { s.round(at(t), r); });
    }
    void unit(const Stamp& t, const UnitEvent& e) override {
        if (open()) each([&](Sink& s) { s.unit(at(t), e); });
    }
    void control(const Stamp& t, const ControlEvent& e) override {
        ControlEvent c = e;
        c.ms = took_ms();
        if (open()) each([&](Sink& s) { s.control(at(t), c); });
    }
    void note(const Stamp& t, const std::string& text) override {
        if (open()) to_.note(at(t), text);
    }
    void summary(const Stamp& t, const Summary& s) override {
        if (open()) each([&](Sink& k) { k.summary(at(t), s); });
    }
    void round_end() override {
        each([](Sink& s) { s.round_end(); });
    }

private:
    template <class F>
    void each(F f) {
        f(to_);
        if (kept_ != nullptr) f(*kept_);
    }

    Sink& to_;
    Sink* kept_ = nullptr;
    CaptureLine& line_;
    long long started_us_ = 0;
    bool starting_ = true;
};

struct Capture {
    CaptureHeader header;
    std::vector<CaptureLine::Chunk> chunks;
    // Per unit, the numbers of its rounds, rising: the re-run numbers its
    // rounds as the live run did.
    std::map<int, std::vector<unsigned>> rounds;
    bool complete = false;
};

Capture read_capture(const std::string& path) {
    CaptureReader reader(path);
    Capture c;
    c.header = reader.header();
    CaptureEntry e;
    // Requests since the last round or control, waiting to learn which it was.
    std::vector<std::size_t> open_requests;
    const auto place = [&](const std::string& what) {
        for (std::size_t i = 0; i < open_requests.size(); ++i)
            c.chunks[open_requests[i]].place = what + ", request " + std::to_string(i + 1);
        open_requests.clear();
    };
    while (reader.next(e)) {
        switch (e.kind) {
            case CaptureEntry::Sent:
            case CaptureEntry::Received:
                if (e.kind == CaptureEntry::Sent) open_requests.push_back(c.chunks.size());
                c.chunks.push_back({e.kind == CaptureEntry::Sent ? CaptureLine::Chunk::Sent
                                                                 : CaptureLine::Chunk::Received,
                                    e.us, e.bytes, e.number, {}, {}});
                break;
            case CaptureEntry::Round:
                // A round cut short by a stop is not re-run.
                if (e.result != round_outcome_row(RoundEvent::Interrupted).capture) {
                    std::vector<unsigned>& numbers = c.rounds[e.unit];
                    const unsigned before = numbers.empty() ? 0 : numbers.back();
                    if (e.round <= before)
                        throw CaptureError(path + ": line " + std::to_string(e.number) +
                                           ": round " + std::to_string(e.round) + " of unit " +
                                           std::to_string(e.unit) + " after its round " +
                                           std::to_string(before));
                    numbers.push_back(e.round);
                }
                place("unit " + std::to_string(e.unit) + " round " + std::to_string(e.round));
                break;
            case CaptureEntry::Control:
                place("unit " + std::to_string(e.unit) + " control " +
                      e.json.get("text", "").asString());
                break;
            case CaptureEntry::Line:
                if (e.result == line_event_row(LineEvent::Lost).capture)
                    c.chunks.push_back({CaptureLine::Chunk::Lost, e.us, {}, e.number, {}, e.why});
                break;
            case CaptureEntry::End: c.complete = true; break;
            default: break;
        }
    }
    place("the round the capture was cut off in");
    if (reader.torn()) std::cerr << "glacio-host rerun: " << reader.torn_note() << '\n';
    return c;
}

struct RerunArgs {
    std::string capture;
    std::string plugin;
    std::string out;  // the re-run's own capture; "" for none
    bool overwrite = false;  // `out` may replace a capture that is there
    bool json = false;
};

int rerun(const RerunArgs& a) {
    if (const std::optional<std::string> clash = input::clashing_output(
            {{"CAPTURE", a.capture}, {"--plugin", a.plugin}}, {{"--capture", a.out}}))
        return fail(*clash);
    Capture cap;
    try {
        cap = read_capture(a.capture);
    } catch (const CaptureError& e) {
        return fail(e.what());
    }
    const CaptureHeader& h = cap.header;
    std::string why;
    const std::optional<std::int64_t> start_ms = parse_iso_time(h.start, why);
    if (!start_ms) return fail(a.capture + ": line 1: start: \"" + h.start + "\" is " + why);
    const std::chrono::system_clock::time_point start{std::chrono::milliseconds(*start_ms)};
    const std::string plugin_path = a.plugin.empty() ? h.plugin : a.plugin;

    std::unique_ptr<Rig> rig;
    try {
        rig = std::make_unique<Rig>(plugin_path);
        for (const CaptureUnit& u : h.units) {
            UnitSetup setup;
            setup.info = {static_cast<std::uint8_t>(u.address), u.name, h.port};
            setup.baud = h.baud;
            // The capture's clock stands still between its chunks: rounds
            // follow one another as they came, with no wait.
            setup.interval_ms = 0;
            setup.controls = u.controls;
            setup.settings = u.settings;
            rig->add(setup);
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The poll loop keeps its line up or down; this one is a pseudo-terminal
    // that no byte crosses.
    wire::PtyPair pty;
    std::unique_ptr<LineKeeper> keeper;
    Sinks events;
    try {
        pty = wire::open_pty(h.baud);
        keeper = std::make_unique<LineKeeper>(
            pty.slave_path, wire::LineSettings{h.baud, wire::Parity::None, 1, false}, events);
        keeper->open();
    } catch (const wire::SerialError& e) {
        return fail(e.what());
    }
    CaptureLine line(std::move(cap.chunks), start, cap.complete);
    Link link(line, LinkSettings{static_cast<int>(h.timeout_ms), h.baud, &stop_requested}, events);

    rig->hook(std::vector<Link*>(rig->units().size(), &link), events);

    const StopSignals signals;
    const PluginOutput output;
    LineOutput out(output.out(), "standard output");
    TextSink text(out, false);
    JsonSink json(out, false);
    Retimed retimed(a.json ? static_cast<Sink&>(json) : text, line);
    events.add(retimed);
    std::unique_ptr<CaptureSink> kept;
    if (!a.out.empty()) {
        CaptureHeader header = h;
        header.plugin = plugin_path;
        header.tool_version = GLACIO_VERSION;
        try {
            kept = std::make_unique<CaptureSink>(a.out, header, line.stamp(), a.overwrite);
        } catch (const CaptureError& e) {
            return fail(e.what());
        }
        retimed.keep(*kept);
    }

    try {
        try {
            rig->init_settings();
        } catch (const RigError& e) {
            return fail(e.what());
        }
        // Every unit the same number of rounds, as the poll loop has it:
        // the fewest any unit completed, so that none is re-run past the
        // capture's end.
        std::size_t rounds = 0;
        for (std::size_t i = 0; i < h.units.size(); ++i) {
            const auto it = cap.rounds.find(h.units[i].address);
            const std::size_t n = it == cap.rounds.end() ? 0 : it->second.size();
            rounds = i == 0 ? n : std::min(rounds, n);
        }
        std::vector<PolledUnit*> polled;
        for (std::size_t i = 0; i < rig->units().size(); ++i) {
            PolledUnit& u = *rig->units()[i];
            if (rounds != 0) {
                const std::vector<unsigned>& numbers = cap.rounds[h.units[i].address];
                u.round_numbers.assign(numbers.begin(),
                                       numbers.begin() + static_cast<long>(rounds));
            }
            polled.push_back(&u);
        }
        if (rounds != 0) {
            // Each unit ends after its numbered rounds.
            LinePoller poller(0, *keeper, link, nullptr, polled, events);
            poller.run();
            if (retimed.open())
                report_summaries({{&poller, keeper.get(), {polled.begin(), polled.end()}}},
                                 events);
        }
        events.round_end();

        const Stamp now = line.stamp();
        if (const auto& d = line.difference()) {
            if (a.json) {
                JsonObject o;
                o.text("time", iso_time(now.wall));
                o.text("event", "difference");
                o.text("where", d->where);
                o.text("expected", d->expected);
                o.text("actual", d->actual);
                if (d->line != 0) o.integer("capture_line", d->line);
                out.write(o.str());
            } else {
                out.write(iso_time(now.wall) + "  difference at " + d->where + ": the capture " +
                          (d->expected.empty() ? "has no request there"
                                               : "sent " + d->expected) +
                          (d->line != 0 ? " (its line " + std::to_string(d->line) + ")" : "") +
                          ", this build sent " + d->actual);
            }
            out.flush();
            return kExitDifferent;
        }
        if (rounds == 0)
            std::cerr << "glacio-host rerun: " << a.capture << ": no complete round\n";
        if (line.ended())
            std::cerr
                << "glacio-host rerun: the capture ends inside a round; compared up to there\n";
        if (!line.lost().empty())
            std::cerr << "glacio-host rerun: the capture's line was lost here (" << line.lost()
                      << "); compared up to there\n";
        out.flush();
        return kExitSame;
    } catch (const OutputError& e) {
        if (e.closed()) return wire::kExitClosedOutput;
        return fail(e.what());
    } catch (const CaptureError& e) {
        return fail(e.what());
    }
}

}  // namespace

void add_rerun_command(CLI::App& app, int& status) {
    auto args = std::make_shared<RerunArgs>();
    CLI::App* cmd = app.add_subcommand(
        "rerun",
        "Play a capture of run --capture through a plugin with no line and no waiting: the\n"
        "captured answers go chunk by chunk through the run's own decoder, answer matching\n"
        "and poll loop, the round lines are printed with the capture's times, and every\n"
        "request the plugin makes is checked against the captured one; the first that\n"
        "differs is printed and ends the re-run.");
    cmd->footer(kRerunExitHelp);
    cmd->add_option("CAPTURE", args->capture, "capture file of run --capture")->required();
    cmd->add_option("--plugin", args->plugin, "the plugin to re-run (default: the capture's)");
    cmd->add_flag("--json", args->json, "one JSON object per line instead of text");
    cmd->add_option("--capture", args->out,
                    "write the re-run's own capture to this file, on the capture's clock");
    cmd->add_flag("--overwrite", args->overwrite,
                  "let --capture replace a capture that is there already");
    name_values(*cmd, {{"CAPTURE", "FILE"}, {"--plugin", "PATH"}, {"--capture", "FILE"}});
    cmd->callback([args, &status] { status = rerun(*args); });
}

}  // namespace tool
