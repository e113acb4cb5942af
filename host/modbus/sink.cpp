#include "host/modbus/sink.h"

#include "glacio8000/protocol.h"

namespace tool::modbus {

UnitState ServedUnit::state() const {
    if (!line_up) return UnitState::LineLost;
    if (stale) return UnitState::Stale;
    return published_once ? UnitState::Up : UnitState::Waiting;
}

const ServedUnit* Snapshot::find(std::uint8_t id) const {
    for (const ServedUnit& u : units)
        if (u.id == id) return &u;
    return nullptr;
}

ModbusSink::ModbusSink(const std::vector<ModbusUnit>& units) { set_units(units); }

void ModbusSink::set_units(const std::vector<ModbusUnit>& units) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ServedUnit> next;
    for (const ModbusUnit& u : units) {
        ServedUnit s;
        if (const ServedUnit* kept = state_of(u.info)) s = *kept;
        s.info = u.info;
        s.id = u.id;
        s.inbox = u.inbox;
        next.push_back(s);
    }
    units_ = std::move(next);
    publish();
}

ServedUnit* ModbusSink::state_of(const UnitInfo* unit) {
    for (ServedUnit& u : units_)
        if (u.info == unit) return &u;
    return nullptr;
}

void ModbusSink::line(const Stamp&, const LineEvent& e) {
    if (e.kind == LineEvent::Opened) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (ServedUnit& u : units_)
        if (u.info->port == e.port) u.line_up = e.kind == LineEvent::Reopened;
    publish();
}

void ModbusSink::round(const Stamp& t, const RoundEvent& e) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ServedUnit* u = state_of(t.unit);
    if (u == nullptr) return;
    if (e.outcome == RoundEvent::Abandoned) ++u->abandoned;
    if (e.outcome != RoundEvent::Published) return;
    ++u->published;
    u->record = e.record;
    u->published_once = true;
    u->line_up = true;
    u->published_at = t.mono;
}

void ModbusSink::unit(const Stamp& t, const UnitEvent& e) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ServedUnit* u = state_of(t.unit);
    if (u == nullptr) return;
    u->stale = e.kind == UnitEvent::Stale;
    publish();
}

void ModbusSink::control(const Stamp& t, const ControlEvent& e) {
    if (e.request == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ServedUnit* u = state_of(t.unit);
    if (u == nullptr) return;
    ServedControl& c = u->control;
    c.code = static_cast<std::uint16_t>(e.request->code);
    c.status = e.have_status ? static_cast<std::int16_t>(e.status) : 0;
    const bool ok = e.have_status && e.status == glacio::CTL_OK;
    c.outcome = ok                                     ? ControlOutcome::CarriedOut
                : e.refused_by_device || e.have_status ? ControlOutcome::Failed
                                                       : ControlOutcome::NoAnswer;
    const glacio::ControlCode* code = glacio::find_control_code(e.request->code);
    if (ok && code != nullptr && code->setpoint) c.setpoint = e.request->value;
    publish();
}

void ModbusSink::round_end() {
    const std::lock_guard<std::mutex> lock(mutex_);
    publish();
}

void ModbusSink::offered(const UnitInfo* unit, std::uint16_t code) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ServedUnit* u = state_of(unit);
    if (u == nullptr) return;
    u->control.code = code;
    u->control.outcome = ControlOutcome::Waiting;
    u->control.status = 0;
    publish();
}

void ModbusSink::publish() {
    auto s = std::make_shared<Snapshot>();
    s->units = units_;
    snapshot_ = std::move(s);
}

std::shared_ptr<const Snapshot> ModbusSink::snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

}  // namespace tool::modbus
