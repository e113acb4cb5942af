#include "host/http/metrics.h"

#include "glacio8000/protocol.h"

#include <algorithm>

namespace tool {

namespace {

double seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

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

}  // namespace tool
