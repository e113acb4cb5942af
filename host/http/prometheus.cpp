#include "glacio8000/alarms.h"
#include "host/http/exposition.h"
#include "host/http/metrics.h"
#include "host/http/process_stats.h"
#include "host/record/alarm_labels.h"

namespace tool {

namespace {

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

// What is polled and whether it is up.
void unit_families(Exposition& x, const Snapshot& s) {
    x.family("glacio_run", "info",
             "What is polling: the tool's version, the plugin and its version.");
    x.sample({{"version", s.info.version},
              {"plugin", s.info.plugin},
              {"plugin_version", s.info.plugin_version}},
             "1");
    x.family("glacio_unit", "info", "Each unit polled: its address, name, serial port and speed.");
    for (const UnitSnapshot& u : s.units)
        x.sample({{"unit", u.label},
                  {"address", std::to_string(u.address)},
                  {"name", u.name},
                  {"port", u.port},
                  {"baud", std::to_string(u.baud)}},
                 "1");
    x.family("glacio_unit_up", "gauge",
             "1 while the unit's rounds publish; 0 while it is stale, its line is lost, or before "
             "its first published round.");
    for (const UnitSnapshot& u : s.units) x.sample({{"unit", u.label}}, u.up() ? "1" : "0");
    x.family("glacio_unit_stale", "gauge",
             "1 after three failed rounds in a row, until one publishes.");
    for (const UnitSnapshot& u : s.units) x.sample({{"unit", u.label}}, u.stale ? "1" : "0");
    x.family("glacio_line_up", "gauge", "1 while the serial line is open; 0 while it is lost.");
    for (const LineSnapshot& l : s.lines) x.sample({{"line", l.port}}, l.up ? "1" : "0");
}

// The last published record of each unit: its readings, its alarms and when.
void record_families(Exposition& x, const Snapshot& s) {
    x.family("glacio_reading", "gauge",
             "The unit's readings from its last published record, by field and element.");
    const ShownReadings shown(s.info.fields);
    for (const UnitSnapshot& u : s.units) {
        if (!u.published_once) continue;
        for (const Reading& r : readings_of(u.record.data(), shown)) {
            Labels labels{
                {"unit", u.label}, {"field", r.field}, {"index", std::to_string(r.index)}};
            if (!r.name.empty()) labels.push_back({"name", std::string(r.name)});
            if (!r.unit.empty()) labels.push_back({"unit_of_measurement", std::string(r.unit)});
            x.sample(labels, double_text(r.value));
        }
    }
    x.family("glacio_alarm_active", "gauge",
             "1 while the alarm is active in the unit's last published record, else 0.");
    for (const UnitSnapshot& u : s.units) {
        if (!u.published_once) continue;
        const RecordReader record(u.record.data());
        for (const glacio::AlarmRow& row : glacio::kAlarmTable)
            x.sample({{"unit", u.label},
                      {"key", row.key},
                      {"alarm_id", row.alarm_id},
                      {"level", std::to_string(row.level)},
                      {"label", alarm_label(row)}},
                     record.alarm(row) ? "1" : "0");
    }
    x.family("glacio_last_published_round_timestamp_seconds", "gauge",
             "When the unit's last round was published, in seconds since the epoch.", "seconds");
    for (const UnitSnapshot& u : s.units)
        if (u.published_once) x.sample({{"unit", u.label}}, double_text(u.last_published));
}

// What the rounds and the lines came to.
void traffic_families(Exposition& x, const Snapshot& s) {
    x.family("glacio_rounds", "counter", "Poll rounds by how they ended.");
    for (const UnitSnapshot& u : s.units)
        for (const RoundOutcomeRow& o : kRoundOutcomeRows)
            x.sample({{"unit", u.label}, {"outcome", o.metrics}}, u.rounds[o.outcome]);
    x.family("glacio_requests", "counter", "Requests sent to the unit, by how each ended.");
    for (const UnitSnapshot& u : s.units)
        for (const RequestResultRow& r : kRequestResults)
            x.sample({{"unit", u.label}, {"result", r.name}},
                     u.requests[static_cast<int>(r.result)]);
    x.family("glacio_refused_frames", "counter",
             "Frames received on the line and refused, by reason.");
    for (const LineSnapshot& l : s.lines)
        for (const RefusedReasonRow& r : kRefusedReasons)
            x.sample({{"line", l.port}, {"reason", r.name}}, l.refused[reason_index(r.reason)]);
    x.family("glacio_late_answers", "counter",
             "Answers that came after their request was given up.");
    for (const LineSnapshot& l : s.lines) x.sample({{"line", l.port}}, l.late);
    x.family("glacio_line_losses", "counter", "Times the serial line was lost.");
    for (const LineSnapshot& l : s.lines) x.sample({{"line", l.port}}, l.losses);
}

// The control commands and how the last one ended.
void control_families(Exposition& x, const Snapshot& s) {
    x.family("glacio_controls", "counter",
             "Control commands sent to the unit, by whether it carried them out.");
    for (const UnitSnapshot& u : s.units)
        for (const ControlCount& c : kControlCounts)
            x.sample({{"unit", u.label}, {"outcome", c.name}}, u.*c.count);
    static const std::string status_help = [] {
        std::string help = "The status read back after the unit's last control command: ";
        for (std::size_t i = 0; i < kControlStatusCount; ++i)
            help += std::to_string(kControlResults[i].status) + " " + kControlResults[i].http +
                    (i + 1 < kControlStatusCount ? ", " : ".");
        return help;
    }();
    x.family("glacio_last_control_status", "gauge", status_help.c_str());
    for (const UnitSnapshot& u : s.units) {
        const UnitSnapshot::LastControl& c = u.last_control;
        if (!c.any || !c.have_status) continue;
        x.sample({{"unit", u.label},
                  {"code", std::to_string(c.code)},
                  {"value", c.with_value ? std::to_string(c.value) : ""}},
                 std::to_string(c.status));
    }
    x.family("glacio_last_control_timestamp_seconds", "gauge",
             "When the unit's last control command ended, in seconds since the epoch.", "seconds");
    for (const UnitSnapshot& u : s.units)
        if (u.last_control.any)
            x.sample({{"unit", u.label}, {"code", std::to_string(u.last_control.code)}},
                     double_text(u.last_control.time));
}

// What operators look for of any daemon: its process, its build, its reloads.
void daemon_families(Exposition& x, const Snapshot& s) {
    if (const std::optional<ProcessStats> p = read_process_stats()) {
        x.family("process_cpu_seconds", "counter", "User and system CPU time spent, in seconds.",
                 "seconds");
        x.sample({}, double_text(p->cpu_seconds));
        x.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 "bytes");
        x.sample({}, double_text(p->resident_bytes));
        x.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", "bytes");
        x.sample({}, double_text(p->virtual_bytes));
        x.family("process_open_fds", "gauge", "Number of open file descriptors.");
        x.sample({}, double_text(p->open_fds));
        x.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        x.sample({}, double_text(p->max_fds));
        x.family("process_start_time_seconds", "gauge",
                 "Start time of the process since the epoch, in seconds.", "seconds");
        x.sample({}, double_text(p->start_time));
    }
    x.family("glacio_build", "info", "How glacio-host was built: its version and compiler.");
    x.sample({{"version", s.info.version}, {"compiler", kCompiler}}, "1");
    x.family("glacio_config_last_reload_successful", "gauge",
             "1 when the last reload took the configuration (or none was asked for), 0 when it "
             "was refused.");
    x.sample({}, s.info.reload_successful ? "1" : "0");
    x.family("glacio_config_last_reload_success_timestamp_seconds", "gauge",
             "When the configuration was last taken, at the start or a reload, since the epoch.",
             "seconds");
    x.sample({}, double_text(s.info.reload_success_time));
}

// The other sinks' figures, a family for each run of samples of one name.
void sink_families(Exposition& x, const std::vector<Figure>& figures) {
    const std::string* family = nullptr;
    for (const Figure& f : figures) {
        if (family == nullptr || *family != f.name) {
            x.family(f.name, f.type == Figure::Counter ? "counter" : "gauge", f.help.c_str());
            family = &f.name;
        }
        Labels labels;
        for (const auto& [name, value] : f.labels) labels.emplace_back(name.c_str(), value);
        x.sample(labels, double_text(f.value));
    }
}

}  // namespace

std::string metrics_text(const Snapshot& s, bool openmetrics, const std::vector<Figure>& figures) {
    Exposition x(openmetrics);
    daemon_families(x, s);
    unit_families(x, s);
    record_families(x, s);
    traffic_families(x, s);
    control_families(x, s);
    sink_families(x, figures);
    return x.finish();
}

}  // namespace tool
