#include "host/tool/run_session.h"

#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/loader.h"
#include "host/recorder.h"
#include "host/sim/scenario.h"
#include "host/tool/run_line.h"
#include "host/tool/run_link.h"
#include "host/tool/run_output.h"
#include "host/tool/run_print.h"
#include "host/tool/run_signals.h"
#include "host/tool/run_sim.h"
#include "host/wire/exit_status.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// Failed rounds in a row after which the unit counts as stale.
constexpr unsigned kStaleAfter = 3;

// Rounded down to whole milliseconds, on a clock that setting the system time does not move.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// What the device published during a round, seen through the host's log.
struct Published {
    // Cleared at the start of a round and set by the host's observer. While it is false, `record`
    // may still hold the bytes of an earlier round.
    bool got = false;
    std::array<unsigned char, glacio::kRecordSize> record{};
};

// Every request is counted once, under how it ended.
struct RequestCounts {
    std::uint64_t answered = 0, unanswered = 0, refused = 0, not_sent = 0;
    void count(RequestResult r) {
        switch (r) {
            case RequestResult::Answered: ++answered; break;
            case RequestResult::Unanswered: ++unanswered; break;
            case RequestResult::Refused: ++refused; break;
            case RequestResult::NotSent: ++not_sent; break;
        }
    }
};

// Why the device did not go on after an answer.
std::string device_refusal(const PMBusFrame& frame, std::uint8_t code) {
    if (frame.status != wire::kRtnNormal)
        return "the unit answered return code " + wire::hex_byte(frame.status) + " (" +
               wire::return_code_text(frame.status) + ")";
    std::string text = "answer refused by the device (" + std::to_string(frame.length) + " data bytes";
    for (const glacio::PollStep& step : glacio::kPollSequence)
        if (step.request == code && step.min_length != 0)
            text += ", " + std::to_string(step.min_length) + " needed";
    return text + ")";
}

// --- Exchanges ----------------------------------------------------------------

// One poll round or one control command: the device's calls, the line's
// answers, and how each request ended.
class Session {
public:
    Session(SMDSPDevice& device, PMBusProtocol& unit, Link& link, Published& published,
            Sink& events)
        : device_(device), unit_(unit), link_(link), published_(published), events_(events) {}

    // `lost`: set to the system's text when the line failed during the round.
    RoundEvent poll_round(unsigned number, std::string& lost) {
        RoundEvent r;
        r.number = number;
        round_ = number;
        const auto start = Clock::now();
        // Must come before the device call: a flag left over from the last round would end the
        // loop at once and pass the old record off as new.
        published_.got = false;
        try {
            device_.RefreshStatus();
            // One pass per request. The device issues the next request itself from inside
            // process(), so the order of the sequence is not known here.
            while (!published_.got) {
                const std::uint8_t code = link_.last_code();
                r.request = wire::hex_byte(code);
                if (!link_.pending()) {
                    // A refused answer also leads here, because the device then has nothing
                    // pending on the next pass. Its reason was set in that earlier pass and must
                    // not be overwritten.
                    if (r.why.empty()) r.why = not_sent(code, lost);
                    break;
                }
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                if (!a.answered()) {
                    r.why = finish_unanswered(code, a, lost);
                    if (a.result == Await::Interrupted) r.outcome = RoundEvent::Interrupted;
                    break;
                }
                // Whether the device accepted an answer is read from its behaviour: it publishes
                // or tries another request. The request count is compared instead of pending(),
                // since a request that failed to leave also shows that the device went on.
                const auto sent_before = link_.stats().requests;
                deliver(frame);
                if (published_.got || link_.stats().requests != sent_before) {
                    done(code, RequestResult::Answered, {});
                } else {
                    r.why = device_refusal(frame, code);
                    done(code, RequestResult::Refused, r.why);
                }
            }
        } catch (const std::exception& e) {
            r.request = wire::hex_byte(link_.last_code());
            r.why = std::string("device call failed: ") + e.what();
        }
        // Tested outside the try block, so a record published before a device call threw still
        // counts.
        if (published_.got) {
            r.outcome = RoundEvent::Published;
            r.record = published_.record;
        }
        r.ms = elapsed_ms(start);
        return r;
    }

    ControlEvent control(const ControlRequest& req, std::string& lost) {
        ControlEvent c;
        c.request = &req;
        // Rounds count from 1, so 0 marks the requests of a control command as belonging to no
        // round.
        round_ = 0;
        const auto start = Clock::now();
        try {
            unsigned char in[sizeof req.value];
            // The value goes in as its raw bytes in the machine's own order.
            std::memcpy(in, &req.value, sizeof in);
            const glacio::ControlCode* code = glacio::find_control_code(req.code);
            const bool with_value = code != nullptr && code->setpoint;
            std::int32_t out = 0;
            int out_len = -1;
            // Together with pending() this separates three cases: a request is outstanding, one
            // was tried but did not leave, or the count did not move because the device made none.
            const auto sent_before = link_.stats().requests;
            device_.DeviceIoControl(req.code, with_value ? in : nullptr,
                                    with_value ? int{sizeof in} : 0, &out, sizeof out, out_len);
            const std::uint8_t request = link_.last_code();
            c.sent = link_.pending();
            if (c.sent) {
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                c.answered = a.answered();
                if (a.answered()) {
                    deliver(frame);
                    done(request, RequestResult::Answered, {});
                } else {
                    c.why = finish_unanswered(request, a, lost);
                }
            } else if (link_.stats().requests != sent_before) {
                c.why = not_sent(request, lost);
            } else {
                c.refused_by_device = true;
                // Widened to int before abs(), so that -32768 has a positive counterpart.
                c.why = with_value && std::abs(int{req.value}) > glacio::kSetpointMax
                            ? "value out of range, -" + std::to_string(glacio::kSetpointMax) +
                                  " to " + std::to_string(glacio::kSetpointMax)
                            : "the device sent nothing";
            }
            // Read after failures too, because the Poller judges a command by this status and not
            // by the answer.
            read_status(req.code, c);
        } catch (const std::exception& e) {
            c.why = std::string("device call failed: ") + e.what();
        }
        c.ms = elapsed_ms(start);
        return c;
    }

    const RequestCounts& counts() const { return counts_; }

private:
    // Counter and event are updated in one place, which keeps the summary in step with what the
    // sinks were told.
    void done(std::uint8_t code, RequestResult result, std::string why) {
        counts_.count(result);
        events_.request(Stamp::now(), {round_, code, result, std::move(why)});
    }

    std::string not_sent(std::uint8_t code, std::string& lost) {
        const std::string& error = link_.send_error();
        // No error text means no request was attempted, so nothing is counted and `lost` stays as
        // it was.
        if (error.empty()) return "the device sent no request";
        lost = error;
        const std::string why = "not sent: " + error;
        done(code, RequestResult::NotSent, why);
        return why;
    }

    std::string finish_unanswered(std::uint8_t code, const Await& a, std::string& lost) {
        std::string why = a.why;
        // Only a lost line fills `lost`, which makes the caller start the reopening. A loss or an
        // interruption is still counted as an unanswered request.
        if (a.result == Await::Lost) {
            lost = a.why;
            why = "line lost: " + a.why;
        }
        done(code, a.result == Await::Refused ? RequestResult::Refused : RequestResult::Unanswered,
             why);
        return why;
    }

    void deliver(PMBusFrame& frame) {
        // The length covers the frame's head and the data received, not the whole structure with
        // its zero padding.
        unit_.process(reinterpret_cast<unsigned char*>(&frame),
                      offsetof(PMBusFrame, data) + frame.length);
    }

    // The status read that belongs to a control code is the next code up
    // (100 -> 101, 102 -> 103, 106 -> 107).
    void read_status(int code, ControlEvent& c) {
        const glacio::ControlCode* read = glacio::find_control_code(code + 1);
        if (read == nullptr || read->action != glacio::ControlAction::ReadStatus) return;
        std::int32_t status = 0;
        // Starts at -1 so that a call which leaves it alone cannot look like a status. A result
        // counts when exactly four bytes were returned.
        int len = -1;
        device_.DeviceIoControl(read->code, nullptr, 0, &status, sizeof status, len);
        c.have_status = len == static_cast<int>(sizeof status);
        c.status = status;
    }

    SMDSPDevice& device_;
    PMBusProtocol& unit_;
    Link& link_;
    Published& published_;
    Sink& events_;
    RequestCounts counts_;
    unsigned round_ = 0;
};

int fail(const std::string& message, int status) {
    std::cerr << "glacio-host run: " << message << '\n';
    return status;
}

// Sleeps until `when` unless asked to stop.
bool sleep_until(Clock::time_point when) {
    // A time already past becomes a pause of zero instead of a negative one.
    return pause_unless_stopped(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count()));
}

// The poll loop: rounds at their interval, control commands between them,
// the unit's stale state, the line's losses; everything it sees goes to
// `events`.
class Poller {
public:
    // The unit address is taken once, here, so an address given in the options must be set on the
    // device before the Poller is built.
    Poller(const RunOptions& o, SMDSPDevice& device, PMBusProtocol& unit, LineKeeper& line,
           Link& link, Published& published, SimProcess* sim, Sinks& events)
        : o_(o),
          line_(line),
          link_(link),
          sim_(sim),
          events_(events),
          session_(device, unit, link, published, events),
          address_(unit.host_flag_) {}

    Summary run() {
        standin::Host& host = standin::Host::instance();
        std::size_t next_control = 0;
        auto next_start = Clock::now();
        const auto interval = std::chrono::milliseconds(o_.interval_ms);
        for (unsigned k = 1; !stop_requested() && (o_.rounds == 0 || k <= o_.rounds); ++k) {
            std::string how;
            // Checked ahead of the line, since the end of the simulator would otherwise pass for a
            // lost line and be waited for.
            if (sim_ != nullptr && !sim_->running(how)) {
                events_.note(Stamp::now(), "glacio-sim " + how);
                simulator_gone_ = true;
                break;
            }
            if (!line_.up()) {
                // The loop adds one more itself. With k = 4 and 3 slots missed, k becomes 6 here
                // and the next round is number 7.
                k += wait_for_line(interval) - 1;
                continue;
            }
            std::string lost;
            const RoundEvent r = session_.poll_round(k, lost);
            // Drops the calls recorded in this round, which would otherwise pile up during an
            // endless run. The observer and transport hooks stay in place.
            host.clear_calls();
            ++totals_.rounds;
            events_.round(Stamp::now(), r);
            if (r.outcome == RoundEvent::Published) {
                ++totals_.published;
                // Sent before the counter is reset, because the event carries the length of the
                // bad spell.
                if (totals_.stale)
                    events_.unit(Stamp::now(), {UnitEvent::Reestablished, address_, failed_in_row_});
                totals_.stale = false;
                failed_in_row_ = 0;
            } else {
                ++totals_.abandoned;
                // A round cut off by the user is abandoned but says nothing about the unit, so it
                // does not count towards the stale state.
                if (r.outcome != RoundEvent::Interrupted) round_failed(1);
            }
            // Done after the round has been reported, and before the control commands, whose loop
            // must see that the line is down.
            if (!lost.empty()) line_.lost(lost);

            // One control command after each round; what is left when the
            // rounds are done goes after the last.
            const bool last = o_.rounds != 0 && k == o_.rounds;
            // With the line down a command is not taken off the list and stays for a later round.
            while (next_control < o_.controls.size() && !stop_requested() && line_.up()) {
                control(o_.controls[next_control++]);
                if (!last) break;
            }
            events_.round_end();
            // Leaves before the sleep, so the run does not sit out one more interval at its end.
            if (last) break;

            next_start += interval;
            const auto now = Clock::now();
            if (next_start < now && interval.count() > 0) {
                // A round that overran its slot: the next one starts on the next tick.
                next_start += ((now - next_start) / interval + 1) * interval;
            }
            sleep_until(next_start);
        }
        // Commands never sent were not carried out either.
        for (; next_control < o_.controls.size(); ++next_control) {
            // Counting them as failed makes a run that was cut short end with the control exit
            // status.
            ++totals_.controls;
            ++totals_.controls_failed;
        }
        return summary();
    }

private:
    // `n` can exceed one when slots were missed, so the count may jump past the limit, as from 1
    // to 5; hence >= and not ==. The stale flag keeps the event to one per bad spell.
    void round_failed(unsigned n) {
        failed_in_row_ += n;
        if (!totals_.stale && failed_in_row_ >= kStaleAfter) {
            totals_.stale = true;
            events_.unit(Stamp::now(), {UnitEvent::Stale, address_, failed_in_row_});
        }
    }

    // Waits for the next reopening of a lost line and tries it. The round
    // slots that passed meanwhile are missed (at least one per attempt, so
    // that a run of N rounds ends even if the line never comes back);
    // returns their number.
    unsigned wait_for_line(std::chrono::milliseconds interval) {
        const auto start = Clock::now();
        sleep_until(line_.next_attempt());
        // A stop ends the loop anyway, so no slot is booked as missed.
        if (stop_requested()) return 1;
        // The reopened line has a new descriptor, and the link would otherwise go on using the old
        // one.
        if (line_.try_reopen()) link_.reattach(line_.fd());
        const auto waited = Clock::now() - start;
        unsigned slots = 1;
        if (interval.count() > 0)
            slots = std::max<unsigned>(1, static_cast<unsigned>(waited / interval));
        // Missed slots may not exceed the rounds left: of 10 rounds with 4 run and 3 missed, at
        // most 3. Rounds and missed slots add up to k - 1 on entry, so the subtraction does not go
        // below one.
        if (o_.rounds != 0) slots = std::min(slots, o_.rounds - totals_.rounds - totals_.missed);
        slots = std::max(slots, 1u);
        totals_.missed += slots;
        round_failed(slots);
        events_.round_end();
        return slots;
    }

    void control(const ControlRequest& req) {
        std::string lost;
        const ControlEvent c = session_.control(req, lost);
        standin::Host::instance().clear_calls();
        ++totals_.controls;
        // An answer from the unit is not enough for success; the status read back must be present
        // and equal CTL_OK.
        if (!(c.have_status && c.status == glacio::CTL_OK)) ++totals_.controls_failed;
        events_.control(Stamp::now(), c);
        if (!lost.empty()) line_.lost(lost);
    }

    Summary summary() const {
        Summary s = totals_;
        // Missed slots are included, so 7 rounds polled and 3 missed are reported as 10.
        s.rounds = totals_.rounds + totals_.missed;
        const RequestCounts& c = session_.counts();
        const LinkStats& l = link_.stats();
        s.requests = l.requests;
        s.answered = c.answered;
        s.unanswered = c.unanswered;
        s.refused = c.refused;
        s.not_sent = c.not_sent;
        s.late = l.late;
        s.line_losses = line_.losses();
        s.reopened = line_.reopened();
        // The line may still count as up when the simulator has ended, so that case is added here.
        s.line_down = !line_.up() || simulator_gone_;
        s.refused_frames = link_.refused_by_reason();
        s.frames_refused = link_.frames_refused();
        s.noise_bytes = link_.framing().garbage_bytes;
        s.discarded_bytes = l.discarded_bytes;
        return s;
    }

    const RunOptions& o_;
    LineKeeper& line_;
    Link& link_;
    SimProcess* sim_;
    Sinks& events_;
    Session session_;
    std::uint8_t address_;
    Summary totals_;
    unsigned failed_in_row_ = 0;
    bool simulator_gone_ = false;
};

// A failed control command outranks missing data. Stale and line-down mean the state at the end of
// the run; a bad spell the unit recovered from does not change the status.
int exit_status(const Summary& s) {
    if (s.controls_failed != 0) return wire::kExitControl;
    if (s.published == 0 || s.stale || s.line_down) return wire::kExitNoData;
    return wire::kExitOk;
}

// The log file of --log, appended to.
struct LogFile {
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

int run_session(const RunOptions& o) {
    // An empty port name is told apart from an absent one, which would start the simulator.
    if (o.port && o.port->empty())
        return fail("--port: no port given (name a serial port, or leave --port out to poll "
                    "the simulated unit)",
                    wire::kExitUsage);
    Json::Value settings(Json::objectValue);
    try {
        if (!o.settings.empty()) {
            settings = sim::read_json_file(o.settings);
            if (!settings.isObject())
                return fail(o.settings + ": settings must be a JSON object", wire::kExitUsage);
        }
        // Loaded just to check it, and the result is dropped: the simulator gets the path. A bad
        // file is thus reported before a process is started.
        if (!o.scenario.empty()) sim::load_scenario_file(o.scenario);
    } catch (const sim::ScenarioError& e) {
        return fail(e.what(), wire::kExitUsage);
    }

    // Declared before the device so that it is destroyed after it; the device's code must still be
    // loaded when its destructor runs.
    std::unique_ptr<standin::Plugin> plugin;
    standin::DevicePtr device;
    try {
        plugin = std::make_unique<standin::Plugin>(o.plugin);
        device = plugin->create_device();
    } catch (const std::exception& e) {
        return fail(e.what(), wire::kExitUsage);
    }
    // A second view of the object `device` owns, not to be deleted. Speed and address are set on
    // it before the line is opened, since the line takes its baud rate from there.
    auto* unit = dynamic_cast<PMBusProtocol*>(device.get());
    if (unit == nullptr) return fail(o.plugin + ": its device does not speak PMBus", wire::kExitUsage);
    if (o.baud) unit->serial_setting_ = *o.baud;
    if (o.address) unit->host_flag_ = *o.address;

    LogFile log;
    if (!o.log.empty()) {
        // Appends, and the "e" closes the descriptor on exec so that a started simulator does not
        // inherit it.
        log.file = std::fopen(o.log.c_str(), "ae");
        if (log.file == nullptr)
            return fail(o.log + ": cannot open: " + std::strerror(errno), wire::kExitUsage);
    }

    const StopSignals signals;
    std::unique_ptr<SimProcess> sim;
    std::string path = o.port.value_or("");
    if (!o.port) {
        try {
            sim = std::make_unique<SimProcess>(std::vector<std::string>{o.sim}, o.scenario);
        } catch (const SimError& e) {
            return fail(e.what(), wire::kExitNoData);
        }
        path = sim->slave_path();
    }

    Sinks events;
    LineKeeper line(path, unit->serial_setting_, events);
    try {
        line.open();
    } catch (const wire::LineInUse& e) {
        return fail(e.what(), wire::kExitUsage);
    } catch (const wire::SerialError& e) {
        // The same failure is a usage error for a port the user named, but not for the simulator's
        // own terminal.
        return fail(e.what(), o.port ? wire::kExitUsage : wire::kExitNoData);
    }
    std::cerr << "glacio-host run: polling "
              << (o.port ? path : "a simulated unit on PTY " + path) << ", "
              << unit->serial_setting_ << " baud 8N1, unit address " << int{unit->host_flag_}
              << '\n';

    Link link(line.fd(),
              {static_cast<int>(o.timeout_ms), unit->serial_setting_, &stop_requested}, events);
    Published published;
    standin::Host& host = standin::Host::instance();
    // Must precede the two assignments below, because clear() removes the hooks as well.
    host.clear();
    host.observer = [&published](const standin::HostCall& c) {
        // A SendSP call of another length is ignored, so it neither overruns the record nor ends
        // the round as published.
        if (c.name == "SendSP" && c.bytes.size() == glacio::kRecordSize) {
            std::memcpy(published.record.data(), c.bytes.data(), glacio::kRecordSize);
            published.got = true;
        }
    };
    host.transport = [&link](PMBusProtocol& dev, std::uint8_t device_class, std::uint8_t code,
                             const std::uint8_t* data, int count) {
        // This runs inside a device call and just sends; the wait for the answer happens later in
        // Session. Version and address are read from the device at each request.
        link.send({dev.protocol_setting_, dev.host_flag_, device_class, code}, data, count);
    };
    // The host's hooks point into this frame; they go before it does.
    struct HostReset {
        ~HostReset() { standin::Host::instance().clear(); }
    } host_reset;

    // In place before InitSetting, so that what the plugin prints from there on is kept apart from
    // the tool's own lines.
    const PluginOutput output;
    LineOutput out(output.out(), "standard output");
    LineOutput err(stderr, "standard error");
    std::unique_ptr<LineOutput> log_out;
    TextSink text(out, o.quiet);
    JsonSink json(out, o.quiet);
    // The cast gives both branches the common type Sink&; the two sink classes do not convert to
    // each other.
    events.add(o.json ? static_cast<Sink&>(json) : text);
    std::unique_ptr<Sink> log_sink;
    if (log.file != nullptr) {
        // The last argument has the log flushed per round and not per line. The log's sinks get
        // false for quiet, so --quiet thins out standard output but not the file.
        log_out = std::make_unique<LineOutput>(log.file, o.log, true);
        if (o.json)
            log_sink = std::make_unique<JsonSink>(*log_out, false);
        else
            log_sink = std::make_unique<TextSink>(*log_out, false);
        events.add(*log_sink);
    }
    FrameLog frames(err);
    if (o.verbose) events.add(frames);

    try {
        // The inner block keeps a failure in the settings, a usage error, apart from failures
        // during the run.
        try {
            device->InitSetting(settings);
        } catch (const std::exception& e) {
            return fail("InitSetting failed: " + std::string(e.what()), wire::kExitUsage);
        }
        host.clear_calls();
        Poller poller(o, *device, *unit, line, link, published, sim.get(), events);
        const Summary s = poller.run();
        events.summary(Stamp::now(), s);
        // Called once more after the summary so that the log, which is flushed per round, gets its
        // last lines out.
        events.round_end();
        return exit_status(s);
    } catch (const OutputError& e) {
        if (e.closed()) return wire::kExitClosedOutput;
        return fail(e.what(), wire::kExitNoData);
    }
}

}  // namespace tool
