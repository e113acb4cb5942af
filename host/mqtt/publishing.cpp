// run --mqtt: the queue, the states and the telemetry handed to the library (sink_impl.h).
#include "host/mqtt/sink_impl.h"

namespace tool {

using namespace mqtt_sink;

// The queue's messages, then each unit's state and telemetry in turn,
// as long as the broker keeps up. A round's text is written once for
// both where its state and its telemetry go out together.
void MqttSink::Impl::publish() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (in_flight_.size() < kMaxInFlight) {
        if (!queue_.empty()) {
            const MqttMessage& m = queue_.front();
            if (!send(m.topic, m.payload, m.retain)) return;
            queue_.pop_front();
            continue;
        }
        bool any = false;
        for (std::size_t k = 0; k < units_.size() && in_flight_.size() < kMaxInFlight; ++k) {
            const std::shared_ptr<Unit> u = units_[(next_unit_ + k) % units_.size()];
            catch_up(*u);
            const std::size_t i = u->gap_until ? 0 : u->kept.after(u->sent_seq);
            // The state waits for its telemetry while that keeps up, so
            // that one text serves both, and goes out after it: a state
            // the broker retained tells a round whose telemetry it has.
            // Not behind a backlog.
            const bool newest = !u->gap_until && i + 1 == u->kept.size();
            const auto send_state = [&] {
                if (!send(u->state_topic, text_of(*u, u->kept[u->kept.size() - 1]), true))
                    return false;
                u->state_due = false;
                u->state_sent = true;
                any = true;
                return true;
            };
            const bool caught_up = !u->gap_until && i == u->kept.size();
            if (u->state_due && !u->kept.empty() && !newest && (!u->state_sent || caught_up) &&
                !send_state())
                return;
            if (u->gap_until) {
                read_gap(u, lock);
                any = true;
                continue;
            }
            if (i == u->kept.size()) continue;
            const KeptRound& r = u->kept[i];
            if (!send(u->telemetry_topic, text_of(*u, r), false, u, r.seq, r.time_ms)) return;
            u->sent_seq = r.seq;
            u->sent_ms = r.time_ms;
            any = true;
            if (newest && u->state_due && !send_state()) return;
        }
        ++next_unit_;
        if (!any) return;
    }
}

// The state of a kept round, written into the buffer kept for it
// unless it holds it already.
const std::string& MqttSink::Impl::text_of(const Unit& u, const KeptRound& r) {
    // A round read from the history has no number in `kept` (0).
    if (r.seq == 0 || written_unit_ != u.serial || written_seq_ != r.seq) {
        writer_.write(written_, u.label_json, r.number,
                      std::chrono::system_clock::time_point(std::chrono::milliseconds(r.time_ms)),
                      r.record.data());
        written_unit_ = u.serial;
        written_seq_ = r.seq;
    }
    return written_;
}

}  // namespace tool
