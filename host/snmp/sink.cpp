#include "host/snmp/sink.h"

#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <algorithm>
#include <utility>

namespace tool {

namespace {

std::uint32_t seconds_of(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s <= 0 ? 0 : static_cast<std::uint32_t>(std::min<long long>(s, 0xFFFFFFFF));
}

}  // namespace

SnmpUnitState SnmpUnit::state() const {
    if (!line_up) return SnmpUnitState::LineLost;
    if (stale) return SnmpUnitState::Stale;
    return published_once ? SnmpUnitState::Up : SnmpUnitState::Waiting;
}

SnmpSink::SnmpSink(const std::vector<const UnitInfo*>& units, FieldLabels fields)
    : fields_(std::move(fields)) {
    set_units(units);
}

SnmpUnit SnmpSink::fresh(const UnitInfo& info) {
    SnmpUnit u;
    u.number = next_number_++;
    u.address = info.address;
    u.name = info.name;
    u.port = info.port;
    return u;
}

void SnmpSink::set_units(const std::vector<const UnitInfo*>& units) {
    std::vector<SnmpUnit> states;
    for (const UnitInfo* info : units) {
        const SnmpUnit* kept = state_of(info);
        states.push_back(kept != nullptr ? *kept : fresh(*info));
    }
    keys_ = units;
    units_ = std::move(states);
    publish();
}

SnmpUnit* SnmpSink::state_of(const UnitInfo* unit) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == unit) return &units_[i];
    return nullptr;
}

void SnmpSink::line(const Stamp&, const LineEvent& e) {
    if (e.kind == LineEvent::Opened) return;
    const bool up = e.kind == LineEvent::Reopened;
    for (SnmpUnit& u : units_) {
        if (u.port != e.port || u.line_up == up) continue;
        u.line_up = up;
        // Each unit on the line is a host of its own to a manager.
        notify(about(u, up ? SnmpNotification::LineReopened : SnmpNotification::LineLost,
                     line_event_row(e.kind).snmp_key, line_event_row(e.kind).snmp_label));
    }
    publish();
}

void SnmpSink::round(const Stamp& t, const RoundEvent& e) {
    SnmpUnit* u = state_of(t.unit);
    if (u == nullptr) return;
    ++u->rounds[e.outcome];
    if (e.outcome != RoundEvent::Published) return;
    u->record = e.record;
    u->published_once = true;
    u->line_up = true;
    u->last_published = seconds_of(t.wall);
    const std::vector<bool> states = RecordReader(e.record.data()).alarm_states();
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
        const bool was = u->alarm_since[i] != 0;
        if (states[i] == was) continue;
        // An alarm raised in the first second of the epoch still shows as active.
        u->alarm_since[i] = states[i] ? std::max<std::uint32_t>(u->last_published, 1) : 0;
        const glacio::AlarmRow& row = glacio::kAlarmTable[i];
        notify(about(*u, states[i] ? SnmpNotification::AlarmActive : SnmpNotification::AlarmCleared,
                     row.key, alarm_label(row)));
    }
}

void SnmpSink::unit(const Stamp& t, const UnitEvent& e) {
    SnmpUnit* u = state_of(t.unit);
    if (u == nullptr) return;
    const bool stale = e.kind == UnitEvent::Stale;
    if (u->stale == stale) return;
    u->stale = stale;
    notify(about(*u, stale ? SnmpNotification::UnitStale : SnmpNotification::UnitReestablished,
                 unit_event_row(e.kind).snmp_key, unit_event_row(e.kind).snmp_label));
    publish();
}

void SnmpSink::round_end() { publish(); }

void SnmpSink::publish() {
    auto s = std::make_shared<SnmpSnapshot>();
    s->units.reserve(units_.size());
    s->units = units_;
    std::sort(s->units.begin(), s->units.end(),
              [](const SnmpUnit& a, const SnmpUnit& b) { return a.number < b.number; });
    const std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(s);
}

SnmpNotification SnmpSink::about(const SnmpUnit& u, SnmpNotification::Kind kind, std::string key,
                                 std::string label) {
    SnmpNotification n;
    n.kind = kind;
    n.address = u.address;
    n.unit_name = u.name;
    n.port = u.port;
    n.number = u.number;
    n.key = std::move(key);
    n.label = std::move(label);
    return n;
}

void SnmpSink::notify(SnmpNotification n) {
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(n));
        while (pending_.size() > kMaxPending) pending_.pop_front();
        wake = wake_;
    }
    if (wake) wake();
}

std::shared_ptr<const SnmpSnapshot> SnmpSink::snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

std::vector<SnmpNotification> SnmpSink::take_notifications() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SnmpNotification> out(std::make_move_iterator(pending_.begin()),
                                      std::make_move_iterator(pending_.end()));
    pending_.clear();
    return out;
}

void SnmpSink::on_notification(std::function<void()> wake) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

}  // namespace tool
