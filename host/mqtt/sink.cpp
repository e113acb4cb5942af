#include "host/mqtt/sink.h"

#include "host/common/json_writer.h"
#include "host/mqtt/sink_impl.h"

#include <mosquitto.h>

#include <algorithm>

namespace tool {

using namespace mqtt_sink;

namespace {

std::once_flag library_ready;

}  // namespace

MqttSink::Impl::Impl(MqttSettings settings, std::vector<MqttUnit> units,
                     std::chrono::milliseconds control_wait, KeptReader history)
    : s_(std::move(settings)),
      topics_(s_.topic, s_.discovery_prefix),
      info_{s_.fields, s_.version, s_.configuration_url, s_.control},
      control_wait_(control_wait),
      history_(std::move(history)),
      start_ms_(now_ms()),
      run_mark_(s_.client_id + "-" + std::to_string(start_ms_)),
      writer_(s_.fields) {
    for (const MqttUnit& u : units) {
        // A unit's topics are named by its label alone.
        for (const auto& other : units_)
            if (other->unit.unit->label() == u.unit->label())
                throw MqttError("--mqtt: unit " + u.unit->label() +
                                " is on more than one line; name the units in the configuration");
        units_.push_back(made(u, start_ms_ - 1));
    }
}

MqttSink::Impl::~Impl() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& u : units_) queue_.push_back(availability(*u, false));
            queue_.push_back({topics_.bridge_availability(), "offline", true});
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string MqttSink::Impl::start(std::chrono::milliseconds wait) {
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    make_client();
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return first_.has_value(); });
    start_returned_ = true;
    if (first_ && fatal_) {
        stopping_ = true;
        lock.unlock();
        changed_.notify_all();
        thread_.join();
        throw MqttError(where() + *first_);
    }
    if (first_ && first_->empty())
        return where() + "publishing under " + s_.topic + "/" + discovery_said();
    reported_ = first_.value_or("");
    return where() + "not reachable yet (" + (first_ ? *first_ : "no answer") +
           "); publishing as soon as it is";
}

// The round kept; the connection's thread writes its state and
// telemetry from there.
void MqttSink::Impl::round(const Stamp& t, const RoundEvent& e) {
    if (e.outcome != RoundEvent::Published || t.unit == nullptr) return;
    const std::int64_t time = epoch_ms(t.wall);
    const std::lock_guard<std::mutex> lock(mutex_);
    Unit* u = find(t.unit);
    if (u == nullptr) return;
    u->state_due = true;
    if (!history_) u->kept.forget_before(time - s_.backlog_ms);
    u->kept.push(time, e.number, e.record.data());
    if (!u->online) {
        u->online = true;
        queue_.push_back(availability(*u, true));
    }
}

void MqttSink::Impl::unit(const Stamp& t, const UnitEvent& e) {
    if (e.kind != UnitEvent::Stale) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Unit* u = find(t.unit)) go_offline(*u);
}

void MqttSink::Impl::line(const LineEvent& e) {
    if (e.kind != LineEvent::Lost) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& u : units_)
        if (u->unit.unit->port == e.port) go_offline(*u);
}

// A reload: a unit kept keeps what it had; a new one gets its discovery
// configs and is offline until its first round; one taken out is
// published offline, its configs and last state left retained (Home
// Assistant shows its entities unavailable), and a command from the
// broker it had pending is answered as not carried out.
void MqttSink::Impl::set_units(const std::vector<MqttUnit>& units) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Unit>> next;
    for (const MqttUnit& u : units) {
        const auto kept = std::find_if(units_.begin(), units_.end(),
                                       [&](const auto& p) { return p && p->unit.unit == u.unit; });
        if (kept != units_.end()) {
            next.push_back(std::move(*kept));
            next.back()->unit.inbox = u.inbox;
            continue;
        }
        next.push_back(made(u, now_ms()));
        for (const MqttMessage& m : next.back()->discovery) queue_.push_back(m);
        queue_.push_back(availability(*next.back(), false));
    }
    for (const auto& gone : units_) {
        if (!gone) continue;
        queue_.push_back(availability(*gone, false));
        if (gone->pending)
            outcome(*gone, gone->pending->request.code,
                    control_refusal(gone->pending->topic, gone->pending->request.text,
                                    "the unit was taken out of the run by a reload"));
    }
    units_ = std::move(next);
}

std::uint64_t MqttSink::Impl::dropped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::shared_ptr<MqttSink::Impl::Unit> MqttSink::Impl::made(const MqttUnit& m,
                                                           std::int64_t acked_ms) {
    auto u = std::make_shared<Unit>(
        ++serials_, history_ ? MqttSink::kKeptWithHistory : MqttSink::kKeptInMemory);
    u->unit = m;
    u->id = {m.unit->address, m.unit->name};
    u->label_json = json_quote(m.unit->label());
    u->state_topic = topics_.state(*m.unit);
    u->telemetry_topic = topics_.telemetry(*m.unit);
    u->discovery = unit_discovery_messages(topics_, *m.unit, info_);
    u->acked_ms = acked_ms;
    return u;
}

std::string MqttSink::Impl::discovery_said() const {
    return s_.discovery_prefix.empty() ? " (no discovery)"
                                       : " (discovery under " + s_.discovery_prefix + "/)";
}

// With mutex_ held, as every use of units_.
MqttSink::Impl::Unit* MqttSink::Impl::find(const UnitInfo* unit) const {
    for (const auto& u : units_)
        if (u->unit.unit == unit) return u.get();
    return nullptr;
}

std::vector<const UnitInfo*> MqttSink::Impl::infos() const {
    std::vector<const UnitInfo*> out;
    for (const auto& u : units_) out.push_back(u->unit.unit);
    return out;
}

MqttMessage MqttSink::Impl::availability(const Unit& u, bool online) const {
    return {topics_.availability(*u.unit.unit), online ? "online" : "offline", true};
}

void MqttSink::Impl::go_offline(Unit& u) {
    if (!u.online) return;
    u.online = false;
    queue_.push_back(availability(u, false));
}

// A command's outcome, on the unit's control topic and retained on its
// code's (the sensor of the command's last outcome).
void MqttSink::Impl::outcome(const Unit& u, int code, const std::string& payload) {
    queue_.push_back({topics_.control(*u.unit.unit), payload, false});
    if (glacio::find_control_code(code) != nullptr)
        queue_.push_back({topics_.control(*u.unit.unit, code), payload, true});
}

MqttSink::MqttSink(MqttSettings settings, std::vector<MqttUnit> units,
                   std::chrono::milliseconds control_wait, KeptReader history)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(units), control_wait,
                                   std::move(history))) {}

MqttSink::~MqttSink() = default;

std::string MqttSink::start(std::chrono::milliseconds wait) { return impl_->start(wait); }

bool MqttSink::connected() const { return impl_->up; }

void MqttSink::line(const Stamp&, const LineEvent& e) { impl_->line(e); }
void MqttSink::round(const Stamp& t, const RoundEvent& e) { impl_->round(t, e); }
void MqttSink::unit(const Stamp& t, const UnitEvent& e) { impl_->unit(t, e); }
void MqttSink::set_units(const std::vector<MqttUnit>& units) { impl_->set_units(units); }
std::uint64_t MqttSink::dropped() const { return impl_->dropped(); }

}  // namespace tool
