#include "host/http/metrics.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "host/common/json_writer.h"
#include "host/http/process_stats.h"
#include "host/options/options.h"
#include "host/record/alarm_labels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tool {

namespace {

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

double seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string escape_label(const std::string& v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

// One metric family at a time, in either format.
class Exposition {
public:
    explicit Exposition(bool openmetrics) : om_(openmetrics) {}

    // `type` is gauge, counter or info. A counter's samples end in _total
    // and an info metric's in _info; in OpenMetrics the family is named
    // without that suffix.
    void family(const std::string& name, const char* type, const char* help,
                const char* unit = nullptr) {
        sample_name_ = name;
        std::string family = name;
        const std::string suffix = std::strcmp(type, "counter") == 0 ? "_total"
                                   : std::strcmp(type, "info") == 0  ? "_info"
                                                                     : "";
        if (!suffix.empty()) sample_name_ += suffix;
        if (!om_) family = sample_name_;
        const char* shown = !om_ && std::strcmp(type, "info") == 0 ? "gauge" : type;
        out_ << "# HELP " << family << ' ' << help << '\n';
        out_ << "# TYPE " << family << ' ' << shown << '\n';
        if (om_ && unit != nullptr) out_ << "# UNIT " << family << ' ' << unit << '\n';
    }

    void sample(const Labels& labels, const std::string& value) {
        out_ << sample_name_;
        if (!labels.empty()) {
            out_ << '{';
            for (std::size_t i = 0; i < labels.size(); ++i)
                out_ << (i == 0 ? "" : ",") << labels[i].first << "=\""
                     << escape_label(labels[i].second) << '"';
            out_ << '}';
        }
        out_ << ' ' << value << '\n';
    }
    void sample(const Labels& labels, std::uint64_t value) { sample(labels, std::to_string(value)); }

    std::string finish() {
        if (om_) out_ << "# EOF\n";
        return out_.str();
    }

private:
    bool om_;
    std::string sample_name_;
    std::ostringstream out_;
};

}  // namespace

std::vector<Reading> readings_of(const unsigned char* record, const ShownReadings& shown) {
    const RecordReader r(record);
    std::vector<Reading> out;
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        if (f.kind != glacio::FieldKind::Float && f.kind != glacio::FieldKind::Byte &&
            f.kind != glacio::FieldKind::Bit)
            continue;
        for (std::size_t i = 0; i < f.count; ++i) {
            if (f.kind != glacio::FieldKind::Float) {
                out.push_back({f.name, static_cast<unsigned>(i), r.number(f, i), true, {}, {}});
                continue;
            }
            const ShownReading s = shown.reading(first_reading(f) + i, r.real(f, i));
            out.push_back({f.name, static_cast<unsigned>(i), s.value, false, s.name, s.unit});
        }
    }
    return out;
}

const char* UnitSnapshot::state() const {
    if (failing_often()) return "warning";
    if (up()) return "up";
    if (!line_up) return "line lost";
    if (stale) return "stale";
    return "waiting";
}

std::vector<std::string> history_series() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kReadingCount; ++i) out.push_back(reading_name(i));
    return out;
}

namespace {

// The control commands counted by whether the unit carried them out: the
// `outcome` label of glacio_controls and the status JSON's `controls` member.
struct ControlCount {
    const char* name;
    std::uint64_t UnitSnapshot::*count;
};
constexpr ControlCount kControlCounts[] = {
    {"carried_out", &UnitSnapshot::controls_carried_out},
    {"not_carried_out", &UnitSnapshot::controls_failed},
};

}  // namespace

// --- The sink -----------------------------------------------------------------

MetricsSink::MetricsSink(RunInfo info, const std::vector<WatchedUnit>& units)
    : info_(std::move(info)) {
    set_units(units);
}

void MetricsSink::set_units(const std::vector<WatchedUnit>& units) {
    std::vector<const UnitInfo*> keys;
    std::vector<UnitSnapshot> states;
    std::vector<ChartHistory> history;
    std::vector<LineState> lines;
    {
        const std::lock_guard<std::mutex> lock(history_mutex_);
        for (const WatchedUnit& w : units) {
            keys.push_back(w.unit);
            const auto kept = index_.find(w.unit);
            if (kept != index_.end()) {
                states.push_back(units_[kept->second]);
                history.push_back(std::move(history_[kept->second]));
            } else {
                UnitSnapshot u;
                u.label = w.unit->label();
                u.name = w.unit->name;
                u.port = w.unit->port;
                u.address = w.unit->address;
                u.baud = w.baud;
                states.push_back(u);
                history.emplace_back();
            }
            const std::string& port = w.unit->port;
            if (std::none_of(lines.begin(), lines.end(),
                             [&](const LineState& l) { return l.shown.port == port; })) {
                const LineState* old = line_of(port);
                lines.push_back(old != nullptr ? *old : LineState{});
                lines.back().shown.port = port;
            }
        }
        history_ = std::move(history);
    }
    index_.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) index_[keys[i]] = i;
    keys_ = std::move(keys);
    units_ = std::move(states);
    lines_ = std::move(lines);
    // The lines' threads are started anew after a change.
    thread_line_.clear();
    unplaced_.clear();
    changed_.clear();
    is_changed_.assign(units_.size(), false);
    const std::lock_guard<std::mutex> lock(snapshot_mutex_);
    published_units_ = units_;
    published_lines_.clear();
    for (LineState& l : lines_) {
        l.changed = false;
        published_lines_.push_back(l.shown);
    }
    published_time_ = seconds_of(std::chrono::system_clock::now());
    ++published_count_;
}

UnitSnapshot* MetricsSink::state_of(const UnitInfo* unit) {
    const auto it = index_.find(unit);
    if (it == index_.end()) return nullptr;
    const std::size_t i = it->second;
    if (!is_changed_[i]) {
        is_changed_[i] = true;
        changed_.push_back(i);
    }
    return &units_[i];
}

MetricsSink::LineState* MetricsSink::line_of(const std::string& port) {
    for (LineState& l : lines_)
        if (l.shown.port == port) return &l;
    return nullptr;
}

void MetricsSink::learn_thread(const UnitInfo* unit) {
    if (unit == nullptr) return;
    const auto id = std::this_thread::get_id();
    if (thread_line_.count(id) != 0) return;
    LineState* l = line_of(unit->port);
    if (l == nullptr) return;
    thread_line_[id] = static_cast<std::size_t>(l - lines_.data());
    const auto it = unplaced_.find(id);
    if (it == unplaced_.end()) return;
    l->shown.late += it->second.late;
    for (std::size_t i = 0; i < kRefusedReasonCount; ++i) l->shown.refused[i] += it->second.refused[i];
    l->changed = true;
    unplaced_.erase(it);
}

MetricsSink::LineState* MetricsSink::this_threads_line() {
    LineState* l = nullptr;
    if (lines_.size() == 1) {
        l = &lines_.front();
    } else {
        const auto it = thread_line_.find(std::this_thread::get_id());
        if (it == thread_line_.end()) return nullptr;
        l = &lines_[it->second];
    }
    l->changed = true;
    return l;
}

void MetricsSink::line(const Stamp& t, const LineEvent& e) {
    LineState* l = line_of(e.port);
    if (l == nullptr) return;
    if (e.kind == LineEvent::Opened) return;
    const bool up = e.kind == LineEvent::Reopened;
    if (!up) ++l->shown.losses;
    l->shown.up = up;
    l->shown.error = up ? std::string() : e.error;
    l->shown.lost_since = up ? 0 : seconds_of(t.wall);
    l->changed = true;
    for (const UnitInfo* key : keys_)
        if (key->port == e.port) state_of(key)->line_up = up;
}

void MetricsSink::frame(const Stamp&, const FrameEvent& e) {
    if (e.sent || e.fate != FrameFate::Refused) return;
    const auto i = reason_index(e.refusal.reason);
    if (LineState* l = this_threads_line()) ++l->shown.refused[i];
    else ++unplaced_[std::this_thread::get_id()].refused[i];
}

void MetricsSink::late(const Stamp&, const LateEvent&) {
    if (LineState* l = this_threads_line()) ++l->shown.late;
    else ++unplaced_[std::this_thread::get_id()].late;
}

void MetricsSink::request(const Stamp& t, const RequestEvent& e) {
    learn_thread(t.unit);
    if (UnitSnapshot* u = state_of(t.unit)) ++u->requests[static_cast<int>(e.result)];
}

void MetricsSink::round(const Stamp& t, const RoundEvent& e) {
    learn_thread(t.unit);
    UnitSnapshot* u = state_of(t.unit);
    if (u == nullptr) return;
    ++u->rounds[e.outcome];
    if (e.outcome != RoundEvent::Interrupted) {
        u->recent.push_back(e.outcome == RoundEvent::Published);
        if (u->recent.size() > UnitSnapshot::kRecentRounds) u->recent.pop_front();
    }
    if (e.outcome != RoundEvent::Published) return;
    u->record = e.record;
    u->published_once = true;
    u->line_up = true;
    u->last_published = seconds_of(t.wall);

    add_history(t.unit, u->last_published, e.record.data());
}

void MetricsSink::add_history(const UnitInfo* unit, double time, const unsigned char* record) {
    const auto it = index_.find(unit);
    if (it == index_.end()) return;
    const Readings readings = RecordReader(record).readings();
    const std::lock_guard<std::mutex> lock(history_mutex_);
    history_[it->second].add(time, readings);
}

void ChartHistory::add(double time, const Readings& readings) {
    if (!buckets_.empty() && time < buckets_.back().last) return;
    const std::int64_t index = clock_.index(time);
    if (buckets_.empty() || buckets_.back().index != index) {
        buckets_.emplace_back();
        buckets_.back().index = index;
        buckets_.back().first = time;
    }
    Bucket& b = buckets_.back();
    b.last = time;
    for (std::size_t i = 0; i < kReadingCount; ++i) b.readings[i].add(time, readings[i]);
    while (buckets_.front().last < time - kSeconds) buckets_.pop_front();
}

std::vector<HistoryPoint> ChartHistory::points() const {
    std::vector<HistoryPoint> out;
    out.reserve(2 * buckets_.size());
    for (const Bucket& b : buckets_) {
        HistoryPoint early{b.first, std::vector<float>(kReadingCount)};
        HistoryPoint late{b.last, std::vector<float>(kReadingCount)};
        bool flat = true;
        for (std::size_t i = 0; i < kReadingCount; ++i) {
            SeriesPoint p[2];
            const std::size_t n = b.readings[i].extremes(p);
            early.values[i] = n == 0 ? NAN : static_cast<float>(p[0].value);
            late.values[i] = n == 0 ? NAN : static_cast<float>(p[n - 1].value);
            flat = flat && n < 2;
        }
        out.push_back(std::move(early));
        if (!flat) out.push_back(std::move(late));
    }
    return out;
}

void MetricsSink::unit(const Stamp& t, const UnitEvent& e) {
    learn_thread(t.unit);
    if (UnitSnapshot* u = state_of(t.unit)) u->stale = e.kind == UnitEvent::Stale;
}

void MetricsSink::control(const Stamp& t, const ControlEvent& e) {
    learn_thread(t.unit);
    UnitSnapshot* u = state_of(t.unit);
    if (u == nullptr) return;
    UnitSnapshot::LastControl& c = u->last_control;
    c.any = true;
    c.code = e.request != nullptr ? e.request->code : 0;
    const glacio::ControlCode* code = glacio::find_control_code(c.code);
    c.with_value = code != nullptr && code->setpoint;
    c.value = e.request != nullptr ? e.request->value : 0;
    c.sent = e.sent;
    c.answered = e.answered;
    c.have_status = e.have_status;
    c.status = e.status;
    c.why = e.why;
    c.time = seconds_of(t.wall);
    if (carried_out(e))
        ++u->controls_carried_out;
    else ++u->controls_failed;
}

void MetricsSink::round_end() {
    const double now = seconds_of(std::chrono::system_clock::now());
    const std::lock_guard<std::mutex> lock(snapshot_mutex_);
    for (const std::size_t i : changed_) {
        published_units_[i] = units_[i];
        is_changed_[i] = false;
    }
    changed_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!lines_[i].changed) continue;
        published_lines_[i] = lines_[i].shown;
        lines_[i].changed = false;
    }
    published_time_ = now;
    ++published_count_;
}

std::shared_ptr<const Snapshot> MetricsSink::snapshot() const {
    const std::lock_guard<std::mutex> lock(snapshot_mutex_);
    if (snapshot_ == nullptr || snapshot_count_ != published_count_) {
        auto s = std::make_shared<Snapshot>();
        s->info = info_;
        s->time = published_time_;
        s->units = published_units_;
        s->lines = published_lines_;
        snapshot_ = std::move(s);
        snapshot_count_ = published_count_;
    }
    return snapshot_;
}

std::vector<std::vector<HistoryPoint>> MetricsSink::history() const {
    const std::lock_guard<std::mutex> lock(history_mutex_);
    std::vector<std::vector<HistoryPoint>> out;
    out.reserve(history_.size());
    for (const ChartHistory& h : history_) out.push_back(h.points());
    return out;
}

// --- Prometheus ---------------------------------------------------------------

bool wants_openmetrics(const std::string& accept) {
    return accept.find("application/openmetrics-text") != std::string::npos;
}

namespace {

// What is polled and whether it is up.
void unit_families(Exposition& x, const Snapshot& s) {
    x.family("glacio_run", "info", "What is polling: the tool's version, the plugin and its version.");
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
    x.family("glacio_unit_stale", "gauge", "1 after three failed rounds in a row, until one publishes.");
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
            Labels labels{{"unit", u.label}, {"field", r.field}, {"index", std::to_string(r.index)}};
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
            x.sample({{"unit", u.label}, {"result", r.name}}, u.requests[static_cast<int>(r.result)]);
    x.family("glacio_refused_frames", "counter",
             "Frames received on the line and refused, by reason.");
    for (const LineSnapshot& l : s.lines)
        for (const RefusedReasonRow& r : kRefusedReasons)
            x.sample({{"line", l.port}, {"reason", r.name}}, l.refused[reason_index(r.reason)]);
    x.family("glacio_late_answers", "counter", "Answers that came after their request was given up.");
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

}  // namespace

namespace {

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

std::vector<Figure> MetricsSink::figures() const {
    std::vector<Figure> all;
    if (!sources_) return all;
    for (const FigureSource* source : sources_()) {
        std::vector<Figure> f = source->figures();
        all.insert(all.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    }
    return all;
}

std::vector<std::string> MetricsSink::overviews() const {
    std::vector<std::string> lines;
    if (!sources_) return lines;
    for (const FigureSource* source : sources_()) {
        std::string line = source->overview();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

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

// --- JSON ---------------------------------------------------------------------

namespace {

Json::Value time_json(double seconds) {
    if (seconds == 0) return Json::Value();
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
    return iso_time(t);
}

Json::Value number(double v) { return std::isfinite(v) ? Json::Value(v) : Json::Value(); }

// The process and the last reload, as the metrics give them.
Json::Value daemon_json(const Snapshot& s) {
    Json::Value v(Json::objectValue);
    if (const std::optional<ProcessStats> p = read_process_stats()) {
        v["cpu_seconds"] = p->cpu_seconds;
        v["resident_bytes"] = p->resident_bytes;
        v["open_fds"] = p->open_fds;
        v["max_fds"] = p->max_fds;
        v["started"] = time_json(p->start_time);
    }
    v["reload_successful"] = s.info.reload_successful;
    v["reload_success"] = time_json(s.info.reload_success_time);
    return v;
}

Json::Value fields_json(const FieldLabels& fields) {
    Json::Value v(Json::objectValue);
    for (const auto& [key, l] : fields) {
        Json::Value& f = v[key];
        f["name"] = l.name;
        f["unit"] = l.unit;
        f["scale"] = l.scale;
    }
    return v;
}

}  // namespace

Json::Value reading_list(const ShownReadings& shown) {
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown.label(i);
        const ReadingPlace place = reading_place(i);
        Json::Value& o = list.append(Json::Value(Json::objectValue));
        o["key"] = std::string(r.key);
        o["field"] = place.field->name;
        o["index"] = Json::UInt64(place.index);
        o["name"] = std::string(r.name);
        o["unit"] = std::string(r.unit);
    }
    return list;
}

Json::Value status_json(const Snapshot& s, const std::vector<std::string>& overviews) {
    const ShownReadings shown(s.info.fields);
    Json::Value v(Json::objectValue);
    v["time"] = time_json(s.time);
    v["tool"]["version"] = s.info.version;
    v["tool"]["plugin"] = s.info.plugin;
    v["tool"]["plugin_version"] = s.info.plugin_version;
    v["site"] = s.info.site;
    v["host"] = s.info.host;
    if (!s.info.fields.empty()) v["fields"] = fields_json(s.info.fields);
    v["daemon"] = daemon_json(s);
    v["sinks"] = Json::Value(Json::arrayValue);
    for (const std::string& line : overviews) v["sinks"].append(line);
    v["readings"] = reading_list(shown);
    v["units"] = Json::Value(Json::arrayValue);
    for (const UnitSnapshot& u : s.units) {
        Json::Value j(Json::objectValue);
        j["unit"] = u.label;
        j["address"] = u.address;
        j["name"] = u.name;
        j["port"] = u.port;
        j["baud"] = u.baud;
        j["up"] = u.up();
        j["stale"] = u.stale;
        j["line_up"] = u.line_up;
        j["last_published"] = time_json(u.last_published);
        j["last_published_seconds"] = u.last_published;
        j["state"] = u.state();
        j["age_seconds"] = u.published_once ? Json::Value(std::max(0.0, s.time - u.last_published))
                                            : Json::Value();
        j["recent_rounds"]["rounds"] = Json::UInt64(u.recent.size());
        j["recent_rounds"]["failed"] = Json::UInt64(u.recent_failed());
        j["readings"] = Json::Value(Json::objectValue);
        j["alarms"] = Json::Value(Json::arrayValue);
        if (u.published_once) {
            for (const glacio::RecordField& f : glacio::kRecordLayout) {
                if (f.kind == glacio::FieldKind::Float || f.count > 1)
                    j["readings"][f.name] = Json::Value(Json::arrayValue);
            }
            for (const Reading& r : readings_of(u.record.data(), shown)) {
                Json::Value& field = j["readings"][r.field];
                const Json::Value n =
                    r.whole ? Json::Value(static_cast<int>(r.value)) : number(r.value);
                if (field.isArray()) field.append(n);
                else field = n;
            }
            const RecordReader record(u.record.data());
            for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
                if (!record.alarm(row)) continue;
                Json::Value a(Json::objectValue);
                a["key"] = row.key;
                a["alarm_id"] = row.alarm_id;
                a["level"] = row.level;
                a["level_name"] = alarm_level(row).name;
                a["level_meaning"] = alarm_level(row).meaning;
                a["name"] = row.name;
                a["label"] = alarm_label(row);
                j["alarms"].append(a);
            }
        }
        for (const RoundOutcomeRow& o : kRoundOutcomeRows)
            j["rounds"][o.metrics] = Json::UInt64(u.rounds[o.outcome]);
        for (const RequestResultRow& r : kRequestResults)
            j["requests"][r.name] = Json::UInt64(u.requests[static_cast<int>(r.result)]);
        for (const ControlCount& c : kControlCounts)
            j["controls"][c.name] = Json::UInt64(u.*c.count);
        const UnitSnapshot::LastControl& c = u.last_control;
        if (c.any) {
            Json::Value& l = j["last_control"];
            l["code"] = c.code;
            if (c.with_value) l["value"] = c.value;
            l["sent"] = c.sent;
            l["answered"] = c.answered;
            if (c.have_status) {
                l["status"] = c.status;
                l["status_text"] = control_result_row(control_status_result(c.status)).http;
            }
            if (!c.why.empty()) l["why"] = c.why;
            l["time"] = time_json(c.time);
        } else {
            j["last_control"] = Json::Value();
        }
        v["units"].append(j);
    }
    v["lines"] = Json::Value(Json::arrayValue);
    for (const LineSnapshot& l : s.lines) {
        Json::Value j(Json::objectValue);
        j["port"] = l.port;
        j["up"] = l.up;
        j["error"] = l.up ? Json::Value() : Json::Value(l.error);
        j["lost_since"] = l.up ? Json::Value() : time_json(l.lost_since);
        j["lost_seconds"] =
            l.up ? Json::Value() : Json::Value(std::max(0.0, s.time - l.lost_since));
        j["losses"] = Json::UInt64(l.losses);
        j["late_answers"] = Json::UInt64(l.late);
        for (const RefusedReasonRow& r : kRefusedReasons)
            j["refused_frames"][r.name] = Json::UInt64(l.refused[reason_index(r.reason)]);
        v["lines"].append(j);
    }
    return v;
}

namespace {

// The text of reading `k`'s value `v` as shown, as append_shown_number()
// writes it: found once per value and reading and kept, as readings of
// tenths come back again and again over an hour.
class ReadingTexts {
public:
    explicit ReadingTexts(const ShownReadings& shown) : shown_(shown), slots_(kSlots) {}

    void append(std::string& out, std::size_t k, float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Slot& slot = slots_[(bits * 2654435761u + static_cast<std::uint32_t>(k) * 40503u) % kSlots];
        if (slot.length == 0 || slot.bits != bits || slot.reading != k) {
            std::string text;
            if (k < kReadingCount)
                append_shown_number(text, shown_.reading(k, v), "null");
            else
                append_shown_number(text, shown_value(v, 1), "null");
            slot.bits = bits;
            slot.reading = k;
            slot.length = static_cast<unsigned char>(text.size());
            std::memcpy(slot.text, text.data(), text.size());
        }
        out.append(slot.text, slot.length);
    }

private:
    static constexpr std::size_t kSlots = 4096;
    struct Slot {
        std::uint32_t bits = 0;
        std::size_t reading = 0;
        unsigned char length = 0;  // 0: empty
        char text[32];             // "%.15g" of a double is at most 24
    };
    const ShownReadings& shown_;
    std::vector<Slot> slots_;
};

}  // namespace

std::string history_text(const Snapshot& s, const std::vector<std::vector<HistoryPoint>>& h) {
    const std::vector<std::string> series = history_series();
    const ShownReadings shown(s.info.fields);
    ReadingTexts texts(shown);
    std::size_t points = 0;
    for (const auto& unit : h) points += unit.size();
    std::string out;
    out.reserve(256 + points * (24 + 10 * series.size()));
    // The members in the order the JSON writer sorts them; texts through it.
    out += '{';
    if (!s.info.fields.empty()) out += "\"fields\":" + json_text(fields_json(s.info.fields)) + ',';
    out += "\"readings\":" + json_text(reading_list(shown)) + ',';
    out += "\"series\":[";
    for (std::size_t k = 0; k < series.size(); ++k)
        out += (k == 0 ? "" : ",") + json_text(Json::Value(series[k]));
    out += "],\"units\":[";
    for (std::size_t i = 0; i < s.units.size() && i < h.size(); ++i) {
        if (i != 0) out += ',';
        out += "{\"points\":[";
        for (std::size_t p = 0; p < h[i].size(); ++p) {
            const HistoryPoint& point = h[i][p];
            out += p == 0 ? "[" : ",[";
            append_shown_number(out, point.time, "null");
            for (std::size_t k = 0; k < point.values.size(); ++k) {
                out += ',';
                texts.append(out, k, point.values[k]);
            }
            out += ']';
        }
        out += "],\"unit\":" + json_text(Json::Value(s.units[i].label)) + '}';
    }
    out += "]}";
    return out;
}

}  // namespace tool
