#include "host/tool/run_session.h"

#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/loader.h"
#include "host/recorder.h"
#include "host/sim/scenario.h"
#include "host/tool/record_view.h"
#include "host/tool/run_link.h"
#include "host/tool/run_sim.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <json/writer.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// Failed rounds in a row after which the unit counts as stale.
constexpr unsigned kStaleAfter = 3;

volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Ctrl-C or a termination request ends the run after the current round, so
// that the summary is still printed.
class StopSignals {
public:
    StopSignals() {
        g_stop = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &old_pipe_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction old_int_ {
    }, old_term_{}, old_pipe_{};
};

// Standard output carries only the tool's lines; the plugin's own lines
// (the round-end line, the settings trace) go to standard error meanwhile.
class OutputSplit {
public:
    OutputSplit() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int mine = saved_ < 0 ? -1 : ::dup(saved_);
        out_ = mine < 0 ? nullptr : ::fdopen(mine, "w");
        if (out_ == nullptr) {
            if (mine >= 0) ::close(mine);
            out_ = stdout;
            return;
        }
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~OutputSplit() {
        std::cout.flush();
        std::fflush(stdout);
        if (out_ != stdout) {
            std::fclose(out_);
            ::dup2(saved_, STDOUT_FILENO);
        }
        if (saved_ >= 0) ::close(saved_);
    }
    OutputSplit(const OutputSplit&) = delete;
    OutputSplit& operator=(const OutputSplit&) = delete;

    std::FILE* out() const { return out_; }

private:
    int saved_ = -1;
    std::FILE* out_ = stdout;
};

// A reading as the unit sent it, in tenths: 23.5, not 23.5000000.
double tenths(float v) { return std::round(static_cast<double>(v) * 10.0) / 10.0; }

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// What the device published during a round, seen through the host's log.
struct Published {
    bool got = false;
    std::array<unsigned char, glacio::kRecordSize> record{};
};

struct RoundResult {
    unsigned number = 0;
    bool published = false;
    long long ms = 0;
    std::array<unsigned char, glacio::kRecordSize> record{};
    std::string request;  // when abandoned: the request left unanswered or refused
    std::string why;
};

struct ControlResult {
    const ControlRequest* request = nullptr;
    bool sent = false;
    bool answered = false;
    bool have_status = false;
    std::int32_t status = 0;
    long long ms = 0;
    std::string why;
};

const char* status_name(std::int32_t status) {
    switch (status) {
        case glacio::CTL_PENDING: return "pending";
        case glacio::CTL_OK: return "ok";
        case glacio::CTL_UNSUPPORTED: return "unsupported";
        case glacio::CTL_FAILED: return "failed";
        default: return "unknown";
    }
}

struct Totals {
    unsigned rounds = 0;
    unsigned published = 0;
    unsigned abandoned = 0;
    bool stale = false;
};

// --- Output -------------------------------------------------------------------

class Printer {
public:
    Printer(std::FILE* out, bool json, std::uint8_t address)
        : out_(out), json_(json), address_(address) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = 10;
        writer_.reset(b.newStreamWriter());
    }

    void round(const RoundResult& r) {
        if (json_) {
            Json::Value v;
            v["round"] = r.number;
            v["published"] = r.published;
            v["ms"] = Json::Int64(r.ms);
            if (r.published)
                add_record(v, r.record);
            else {
                v["request"] = r.request;
                v["reason"] = r.why;
            }
            emit(v);
            return;
        }
        std::string line = "round " + std::to_string(r.number);
        if (r.published)
            line += "  published  " + record_text(r.record);
        else
            line += "  abandoned  request " + r.request + ": " + r.why;
        line += "  " + std::to_string(r.ms) + " ms";
        emit(line);
    }

    void stale(unsigned failed) {
        event("stale", "stale: " + std::to_string(failed) + " rounds in a row failed", failed);
    }

    void reestablished(unsigned failed) {
        event("reestablished", "re-established after " + std::to_string(failed) + " failed rounds",
              failed);
    }

    void control(const ControlResult& c) {
        const ControlRequest& req = *c.request;
        if (json_) {
            Json::Value v;
            v["control"] = req.code;
            if (req.code == 106) v["value"] = req.value;
            v["sent"] = c.sent;
            v["answered"] = c.answered;
            if (c.have_status) v["status"] = c.status;
            if (!c.why.empty()) v["reason"] = c.why;
            v["ms"] = Json::Int64(c.ms);
            emit(v);
            return;
        }
        std::string line = "control " + req.text + "  ";
        line += !c.sent ? "not sent" : c.answered ? "answered" : "no answer";
        if (!c.why.empty()) line += " (" + c.why + ")";
        if (c.have_status)
            line += "  status " + std::to_string(c.status) + " " + status_name(c.status);
        line += "  " + std::to_string(c.ms) + " ms";
        emit(line);
    }

    void note(const std::string& text) {
        if (json_) {
            Json::Value v;
            v["event"] = "note";
            v["text"] = text;
            emit(v);
        } else {
            emit(text);
        }
    }

    void summary(const Totals& t, const Link& link) {
        const LinkStats& s = link.stats();
        const wire::DecoderStats& f = link.framing();
        const std::pair<const char*, std::uint64_t> refused[] = {
            {"bad_checksum", f.bad_checksum},   {"bad_hex", f.bad_hex},
            {"bad_length", f.bad_length},       {"too_long", f.too_long},
            {"truncated", f.truncated},         {"wrong_address", s.wrong_address},
            {"wrong_version", s.wrong_version}, {"wrong_class", s.wrong_class},
            {"link_errors", s.link_errors},
        };
        if (json_) {
            Json::Value v;
            v["rounds"] = t.rounds;
            v["published"] = t.published;
            v["abandoned"] = t.abandoned;
            v["stale"] = t.stale;
            v["requests"] = Json::UInt64(s.requests);
            v["answers"] = Json::UInt64(s.answers);
            v["timeouts"] = Json::UInt64(s.timeouts);
            v["frames_refused"] = Json::UInt64(link.frames_refused());
            Json::Value& why = v["refused"];
            why = Json::Value(Json::objectValue);
            for (const auto& [name, n] : refused) why[name] = Json::UInt64(n);
            v["garbage_bytes"] = Json::UInt64(f.garbage_bytes);
            v["discarded_bytes"] = Json::UInt64(s.discarded_bytes);
            v["send_failures"] = Json::UInt64(s.send_failures);
            Json::Value top;
            top["summary"] = v;
            emit(top);
            return;
        }
        std::string line =
            "summary: " + std::to_string(t.rounds) + (t.rounds == 1 ? " round, " : " rounds, ") +
            std::to_string(t.published) + " published, " + std::to_string(t.abandoned) +
            " abandoned; " + std::to_string(s.requests) + " requests, " +
            std::to_string(s.answers) + " answers, " + std::to_string(s.timeouts) +
            " unanswered; " + std::to_string(link.frames_refused()) + " frames refused";
        std::string detail;
        for (const auto& [name, n] : refused)
            if (n != 0)
                detail +=
                    (detail.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
        if (!detail.empty()) line += " (" + detail + ")";
        if (f.garbage_bytes != 0)
            line += "; " + std::to_string(f.garbage_bytes) + " bytes of noise";
        emit(line);
    }

private:
    static std::string record_text(const std::array<unsigned char, glacio::kRecordSize>& record) {
        const RecordView v = view_record(record.data());
        char buf[32];
        std::string text = "analog_42";
        for (float x : v.analog_42) {
            std::snprintf(buf, sizeof buf, " %.1f", tenths(x));
            text += buf;
        }
        text += "  byte_43 " + wire::hex_byte(v.byte_43) + "  analog_47";
        for (float x : v.analog_47) {
            std::snprintf(buf, sizeof buf, " %.1f", tenths(x));
            text += buf;
        }
        text += "  alarms ";
        if (v.active_alarms.empty()) text += "none";
        for (std::size_t i = 0; i < v.active_alarms.size(); ++i)
            text += (i == 0 ? "" : ", ") + std::string(v.active_alarms[i]->name);
        return text;
    }

    static void add_record(Json::Value& out,
                           const std::array<unsigned char, glacio::kRecordSize>& record) {
        const RecordView v = view_record(record.data());
        out["data_id"] = v.data_id;
        Json::Value& a42 = out["analog_42"];
        for (float x : v.analog_42) a42.append(tenths(x));
        out["byte_43"] = v.byte_43;
        Json::Value& a47 = out["analog_47"];
        for (float x : v.analog_47) a47.append(tenths(x));
        Json::Value& names = out["alarms"];
        Json::Value& keys = out["alarm_keys"];
        names = Json::Value(Json::arrayValue);
        keys = Json::Value(Json::arrayValue);
        for (const glacio::AlarmRow* row : v.active_alarms) {
            names.append(row->name);
            keys.append(row->key);
        }
        char time[32];
        std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u", v.time.year, v.time.month,
                      v.time.day, v.time.hour, v.time.minute, v.time.second);
        out["time"] = time;
    }

    // A change in the unit's state, reported once.
    void event(const char* name, const std::string& text, unsigned failed) {
        if (!json_) {
            emit("unit " + wire::hex_byte(address_) + " " + text);
            return;
        }
        Json::Value v;
        v["event"] = name;
        v["address"] = address_;
        v["failed_rounds"] = failed;
        emit(v);
    }

    void emit(const Json::Value& v) {
        std::ostringstream s;
        writer_->write(v, &s);
        emit(s.str());
    }
    void emit(const std::string& line) {
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

    std::FILE* out_;
    bool json_;
    std::uint8_t address_;
    std::unique_ptr<Json::StreamWriter> writer_;
};

// --- Exchanges ----------------------------------------------------------------

class Session {
public:
    Session(SMDSPDevice& device, PMBusProtocol& unit, Link& link, Published& published)
        : device_(device), unit_(unit), link_(link), published_(published) {}

    RoundResult poll_round(unsigned number) {
        RoundResult r;
        r.number = number;
        const auto start = Clock::now();
        published_.got = false;
        try {
            std::string refused;
            device_.RefreshStatus();
            while (!published_.got) {
                if (!link_.pending()) {
                    r.request = wire::hex_byte(link_.pending_code());
                    r.why = refused.empty() ? "not sent" : refused;
                    break;
                }
                const std::uint8_t code = link_.pending_code();
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                if (!a.answered) {
                    r.request = wire::hex_byte(code);
                    r.why = a.why;
                    break;
                }
                const auto sent_before = link_.stats().requests;
                deliver(frame);
                if (link_.stats().requests == sent_before)
                    refused = "answer refused by the device (" + std::to_string(frame.length) +
                              " data bytes)";
            }
        } catch (const std::exception& e) {
            r.request = wire::hex_byte(link_.pending_code());
            r.why = std::string("device call failed: ") + e.what();
        }
        r.published = published_.got;
        if (r.published) r.record = published_.record;
        r.ms = elapsed_ms(start);
        return r;
    }

    ControlResult control(const ControlRequest& req) {
        ControlResult c;
        c.request = &req;
        const auto start = Clock::now();
        try {
            unsigned char in[sizeof req.value];
            std::memcpy(in, &req.value, sizeof in);
            const glacio::ControlCode* code = glacio::find_control_code(req.code);
            const bool with_value = code != nullptr && code->setpoint;
            std::int32_t out = 0;
            int out_len = -1;
            const auto sent_before = link_.stats().requests;
            device_.DeviceIoControl(req.code, with_value ? in : nullptr,
                                    with_value ? int{sizeof in} : 0, &out, sizeof out, out_len);
            c.sent = link_.pending();
            if (c.sent) {
                PMBusFrame frame{};
                const Await a = link_.await(frame);
                c.answered = a.answered;
                if (a.answered)
                    deliver(frame);
                else
                    c.why = a.why;
            } else {
                c.why = link_.stats().requests != sent_before ? "line error"
                                                              : "the device sent nothing";
            }
            read_status(req.code, c);
        } catch (const std::exception& e) {
            c.why = std::string("device call failed: ") + e.what();
        }
        c.ms = elapsed_ms(start);
        return c;
    }

private:
    void deliver(PMBusFrame& frame) {
        unit_.process(reinterpret_cast<unsigned char*>(&frame),
                      offsetof(PMBusFrame, data) + frame.length);
    }

    // The status read that belongs to a control code is the next code up
    // (100 -> 101, 102 -> 103, 106 -> 107).
    void read_status(int code, ControlResult& c) {
        const glacio::ControlCode* read = glacio::find_control_code(code + 1);
        if (read == nullptr || read->action != glacio::ControlAction::ReadStatus) return;
        std::int32_t status = 0;
        int len = -1;
        device_.DeviceIoControl(read->code, nullptr, 0, &status, sizeof status, len);
        c.have_status = len == static_cast<int>(sizeof status);
        c.status = status;
    }

    SMDSPDevice& device_;
    PMBusProtocol& unit_;
    Link& link_;
    Published& published_;
};

// Sleeps until `when` unless asked to stop.
void sleep_until(Clock::time_point when) {
    while (!g_stop) {
        const auto now = Clock::now();
        if (now >= when) return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(when - now, std::chrono::milliseconds(50)));
    }
}

int fail(const std::string& message, int status) {
    std::cerr << "glacio-host run: " << message << '\n';
    return status;
}

}  // namespace

int run_session(const RunOptions& o) {
    Json::Value settings(Json::objectValue);
    try {
        if (!o.settings.empty()) {
            settings = sim::read_json_file(o.settings);
            if (!settings.isObject())
                return fail(o.settings + ": settings must be a JSON object", 2);
        }
        if (!o.scenario.empty()) sim::load_scenario_file(o.scenario);
    } catch (const sim::ScenarioError& e) {
        return fail(e.what(), 2);
    }

    std::unique_ptr<standin::Plugin> plugin;
    standin::DevicePtr device;
    try {
        plugin = std::make_unique<standin::Plugin>(o.plugin);
        device = plugin->create_device();
    } catch (const std::exception& e) {
        return fail(e.what(), 2);
    }
    auto* unit = dynamic_cast<PMBusProtocol*>(device.get());
    if (unit == nullptr) return fail(o.plugin + ": its device does not speak PMBus", 2);

    const StopSignals signals;
    std::unique_ptr<SimProcess> sim;
    std::string path = o.port;
    if (path.empty()) {
        try {
            sim = std::make_unique<SimProcess>(std::vector<std::string>{o.sim}, o.scenario);
        } catch (const SimError& e) {
            return fail(e.what(), 1);
        }
        path = sim->slave_path();
    }
    wire::Fd line;
    try {
        line = wire::open_serial(path, unit->serial_setting_);
    } catch (const wire::SerialError& e) {
        return fail(e.what(), o.port.empty() ? 1 : 2);
    }

    Link link(line.get(), static_cast<int>(o.timeout_ms), o.verbose ? stderr : nullptr);
    Published published;
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.observer = [&published](const standin::HostCall& c) {
        if (c.name == "SendSP" && c.bytes.size() == glacio::kRecordSize) {
            std::memcpy(published.record.data(), c.bytes.data(), glacio::kRecordSize);
            published.got = true;
        }
    };
    host.transport = [&link](PMBusProtocol& dev, std::uint8_t device_class, std::uint8_t code,
                             const std::uint8_t* data, int count) {
        link.send({dev.protocol_setting_, dev.host_flag_, device_class, code}, data, count);
    };
    // The host's hooks point into this frame; they go before it does.
    struct HostReset {
        ~HostReset() { standin::Host::instance().clear(); }
    } host_reset;

    const OutputSplit output;
    Printer printer(output.out(), o.json, unit->host_flag_);
    try {
        device->InitSetting(settings);
    } catch (const std::exception& e) {
        return fail("InitSetting failed: " + std::string(e.what()), 2);
    }
    host.clear_calls();

    Session session(*device, *unit, link, published);
    Totals totals;
    unsigned failed_in_row = 0;
    std::size_t next_control = 0;
    bool line_lost = false;
    auto next_start = Clock::now();
    const auto interval = std::chrono::milliseconds(o.interval_ms);
    for (unsigned k = 1; !g_stop && (o.rounds == 0 || k <= o.rounds); ++k) {
        std::string how;
        if (sim && !sim->running(how)) {
            printer.note("glacio-sim " + how);
            line_lost = true;
            break;
        }
        const RoundResult r = session.poll_round(k);
        host.clear_calls();
        ++totals.rounds;
        printer.round(r);
        if (r.published) {
            ++totals.published;
            if (totals.stale) printer.reestablished(failed_in_row);
            totals.stale = false;
            failed_in_row = 0;
        } else {
            ++totals.abandoned;
            ++failed_in_row;
            if (!totals.stale && failed_in_row >= kStaleAfter) {
                totals.stale = true;
                printer.stale(failed_in_row);
            }
        }

        // One control command after each round; what is left when the
        // rounds are done goes after the last.
        const bool last = o.rounds != 0 && k == o.rounds;
        while (next_control < o.controls.size() && !g_stop) {
            printer.control(session.control(o.controls[next_control++]));
            host.clear_calls();
            if (!last) break;
        }
        if (last) break;

        next_start += interval;
        const auto now = Clock::now();
        if (next_start < now && interval.count() > 0) {
            // A round that overran its slot: the next one starts on the next tick.
            next_start += ((now - next_start) / interval + 1) * interval;
        }
        sleep_until(next_start);
    }
    printer.summary(totals, link);
    return totals.published > 0 && !line_lost ? 0 : 1;
}

}  // namespace tool
