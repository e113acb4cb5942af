// run --mqtt: what the broker sends the run (sink_impl.h).
#include "host/common/std_streams.h"
#include "host/mqtt/sink_impl.h"

#include <mosquitto.h>

#include <algorithm>

namespace tool {

using namespace mqtt_sink;

void MqttSink::Impl::message(const mosquitto_message* m) {
    if (m == nullptr || m->topic == nullptr) return;
    const std::string topic = m->topic;
    if (reading_retained_ && m->retain && retained_state(topic, m)) return;
    const bool origin_topic = topic == topics_.bridge_origin();
    const bool too_long = m->payloadlen > (origin_topic ? kMaxOrigin : kMaxIncoming);
    const std::string payload = too_long || m->payload == nullptr
                                    ? std::string()
                                    : std::string(static_cast<const char*>(m->payload),
                                                  static_cast<std::size_t>(m->payloadlen));
    if (origin_topic) return origin(payload, m->retain);
    std::string note;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (topic == topics_.discovery_status()) {
            if (payload == "online") {
                if (std::optional<MqttMessage> bridge = bridge_discovery(topics_, info_))
                    queue_.push_back(*bridge);
                for (const auto& u : units_)
                    queue_.insert(queue_.end(), u->discovery.begin(), u->discovery.end());
            }
            return;
        }
        if (!s_.control) return;
        std::optional<MqttCommand> c = parse_command(topics_, infos(), topic, payload);
        if (!c) return;
        if (too_long) c->error = "longer than " + std::to_string(kMaxIncoming) + " bytes";
        if (!c->unit) {
            note = where() + "command on " + topic.substr(0, 100) + ": " + c->error;
        } else {
            Unit& u = *units_[*c->unit];
            if (c->error.empty() && u.unit.inbox == nullptr)
                c->error = "this unit takes no commands";
            if (c->error.empty() && u.pending) c->error = "another command for the unit is pending";
            if (c->error.empty() && u.unit.inbox->offer(c->request) == ControlInbox::Offer::Busy)
                c->error = "another command for the unit is pending";
            if (!c->error.empty()) {
                outcome(u, c->request.code, control_refusal(topic, payload, c->error));
                return;
            }
            note = where() + "command for unit " + u.unit.unit->label() + ": " + c->request.text;
            u.pending = Pending{topic, c->request, Clock::now() + control_wait_};
        }
    }
    run_note(note);
}

// A unit's state the broker retained from before this run: the time of
// its newest round, which the telemetry takes up after. False for
// another topic.
bool MqttSink::Impl::retained_state(const std::string& topic, const mosquitto_message* m) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& u : units_) {
        if (topic != u->state_topic) continue;
        const std::string payload =
            m->payload == nullptr
                ? std::string()
                : std::string(static_cast<const char*>(m->payload),
                              static_cast<std::size_t>(std::min(m->payloadlen, 65536)));
        if (const std::optional<std::int64_t> t = state_time_ms(payload)) u->acked_ms = *t;
        return true;
    }
    return false;
}

// BASE/bridge/origin: this run's own coming back ends the sync; another
// controller's, or another run's arriving, is said once per run of it.
void MqttSink::Impl::origin(const std::string& payload, bool retained) {
    const std::optional<Origin> o = parse_origin(payload);
    if (o && o->run == run_mark_) {
        if (syncing_) synced();
        return;
    }
    // A retained one of this machine is of an earlier run of it.
    if (!o || (o->id == s_.origin && retained) || o->run == other_run_) return;
    other_run_ = o->run;
    run_note(where() + "another controller" +
             (o->host.empty() ? "" : " (" + o->host.substr(0, 64) + ")") +
             (retained ? " published under " : " publishes under ") + s_.topic +
             ": its units' topics and entities and this run's overwrite each other; give each "
             "controller a --mqtt-topic of its own");
}

void MqttSink::Impl::check_commands() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& u : units_) {
        if (!u->pending) continue;
        const Pending& p = *u->pending;
        if (const std::optional<ControlEvent> r =
                u->unit.inbox->wait(std::chrono::milliseconds(0))) {
            outcome(*u, p.request.code, control_outcome(p.request, *r));
            u->pending.reset();
        } else if (Clock::now() >= p.deadline) {
            outcome(*u, p.request.code,
                    control_refusal(p.topic, p.request.text,
                                    "accepted, no result within " +
                                        std::to_string(control_wait_.count()) + " ms"));
            u->pending.reset();
        }
    }
}

}  // namespace tool
