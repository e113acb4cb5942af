// run --mqtt: the rounds the broker has not taken yet (sink_impl.h).
#include "host/common/std_streams.h"
#include "host/mqtt/sink_impl.h"

#include <algorithm>
#include <cstring>

namespace tool {

using namespace mqtt_sink;

// Where a unit's telemetry takes up on a new connection: after what the
// broker acknowledged, no further back than `oldest`; catch_up() finds what
// `kept` lost of the rest.
void MqttSink::Impl::resume(Unit& u, std::int64_t oldest) {
    u.sent_seq = u.acked_seq;
    u.sent_ms = std::max(u.acked_ms, oldest);
    u.gap_until.reset();
    // Nothing of this run acknowledged, and the broker's newest of an
    // earlier one: that run's rounds after it, from the history.
    if (history_ && u.acked_seq == 0 && u.acked_ms < start_ms_ - 1) {
        const std::int64_t to = u.kept.empty() ? start_ms_ : u.kept[0].time_ms;
        if (u.sent_ms < to) u.gap_until = to;
        if (!u.kept.empty()) u.sent_seq = u.kept[0].seq - 1;
    }
}

// The rounds after the last one sent that `kept` no longer holds, now
// or after a long outage: read from the history, else dropped.
void MqttSink::Impl::catch_up(Unit& u) {
    if (u.gap_until || u.kept.empty() || u.kept[0].seq <= u.sent_seq + 1) return;
    const bool readable = history_ && !history_failed_;
    if (readable && u.sent_ms < u.kept[0].time_ms)
        u.gap_until = u.kept[0].time_ms;
    else if (!readable)
        dropped_ += u.kept[0].seq - u.sent_seq - 1;
    u.sent_seq = u.kept[0].seq - 1;
}

// A batch of the rounds in the unit's gap, read from the history without
// the lock, and sent on its telemetry.
void MqttSink::Impl::read_gap(const std::shared_ptr<Unit>& u, std::unique_lock<std::mutex>& lock) {
    const std::int64_t from = u->sent_ms, to = *u->gap_until;
    const KeptUnit id = u->id;
    lock.unlock();
    std::vector<KeptRound> batch;
    std::string error;
    try {
        history_(id, from, kHistoryBatch,
                 [&](std::int64_t time, std::int64_t round, const unsigned char* record) {
                     if (time >= to) return false;
                     KeptRound r;
                     r.time_ms = time;
                     r.number = static_cast<unsigned>(round);
                     std::memcpy(r.record.data(), record, r.record.size());
                     batch.push_back(r);
                     return true;
                 });
    } catch (const std::exception& e) {
        error = e.what();
    }
    lock.lock();
    if (!error.empty()) {
        run_note(where() +
                 "the rounds the broker missed cannot be read from the history: " + error);
        history_failed_ = true;
        u->gap_until.reset();
        return;
    }
    for (const KeptRound& r : batch) {
        if (!send(u->telemetry_topic, text_of(*u, r), false, u, 0, r.time_ms)) return;
        u->sent_ms = r.time_ms;
    }
    if (batch.size() < kHistoryBatch) u->gap_until.reset();
}

void MqttSink::Impl::acknowledged(int mid) {
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                                 [mid](const InFlight& f) { return f.mid == mid; });
    if (it == in_flight_.end()) return;
    if (it->unit) {
        const std::lock_guard<std::mutex> lock(mutex_);
        it->unit->acked_ms = std::max(it->unit->acked_ms, it->time_ms);
        it->unit->acked_seq = std::max(it->unit->acked_seq, it->seq);
    }
    in_flight_.erase(it);
}

}  // namespace tool
