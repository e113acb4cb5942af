#include "host/mqtt/sink.h"

#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/mqtt/kept.h"
#include "host/mqtt/messages.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// QoS 1 messages sent and not yet acknowledged, at most.
constexpr std::size_t kMaxInFlight = 20;
// A connection not answered in this long is given up and tried again.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
// At the end, how long the last messages may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);
// Payloads taken from the broker, at most (a set-point, a code, "online").
constexpr int kMaxIncoming = 64;
// An origin message, at most.
constexpr int kMaxOrigin = 1024;
// How long the broker may take to hand back the run's origin on a
// connection, which says it has handed over what it retained.
constexpr auto kSyncTime = std::chrono::seconds(3);
// Rounds read from the history at a time.
constexpr std::size_t kHistoryBatch = 200;

std::once_flag library_ready;

}  // namespace

class MqttSink::Impl {
public:
    Impl(MqttSettings settings, std::vector<MqttUnit> units, std::chrono::milliseconds control_wait,
         KeptReader history)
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

    ~Impl() {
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

    std::string start(std::chrono::milliseconds wait) {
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
        if (first_ && first_->empty()) return where() + "publishing under " + s_.topic + "/" + discovery_said();
        reported_ = first_.value_or("");
        return where() + "not reachable yet (" + (first_ ? *first_ : "no answer") +
               "); publishing as soon as it is";
    }

    // The round kept; the connection's thread writes its state and
    // telemetry from there.
    void round(const Stamp& t, const RoundEvent& e) {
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

    void unit(const Stamp& t, const UnitEvent& e) {
        if (e.kind != UnitEvent::Stale) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (Unit* u = find(t.unit)) go_offline(*u);
    }

    void line(const LineEvent& e) {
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
    void set_units(const std::vector<MqttUnit>& units) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Unit>> next;
        for (const MqttUnit& u : units) {
            const auto kept = std::find_if(units_.begin(), units_.end(), [&](const auto& p) {
                return p && p->unit.unit == u.unit;
            });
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

    std::uint64_t dropped() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    // A command from the broker handed to a unit's inbox, waiting for its result.
    struct Pending {
        std::string topic;
        ControlRequest request;
        Clock::time_point deadline;
    };
    struct Unit {
        Unit(std::uint64_t serial, std::size_t keep) : serial(serial), kept(keep) {}
        const std::uint64_t serial;  // from 1, never the same twice in a run
        MqttUnit unit;
        KeptUnit id;
        std::string label_json, state_topic, telemetry_topic;
        std::vector<MqttMessage> discovery;  // made once
        bool online = false;
        bool state_due = false;   // the newest round not yet handed to this connection
        bool state_sent = false;  // a state went out on this connection
        RoundRing kept;
        // The newest round on telemetry the broker acknowledged, by its
        // time and its number in `kept` (0: none yet); the same of what was
        // sent on this connection.
        std::int64_t acked_ms = 0;
        std::uint64_t acked_seq = 0;
        std::int64_t sent_ms = 0;
        std::uint64_t sent_seq = 0;
        // Rounds to read from the history first, after `sent_ms` and before
        // this time (ms): what `kept` does not hold.
        std::optional<std::int64_t> gap_until;
        std::optional<Pending> pending;
    };

    std::shared_ptr<Unit> made(const MqttUnit& m, std::int64_t acked_ms) {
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

    static std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
    static std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

    std::string where() const { return "--mqtt " + s_.url.text + ": "; }
    std::string discovery_said() const {
        return s_.discovery_prefix.empty() ? " (no discovery)"
                                           : " (discovery under " + s_.discovery_prefix + "/)";
    }

    // With mutex_ held, as every use of units_.
    Unit* find(const UnitInfo* unit) const {
        for (const auto& u : units_)
            if (u->unit.unit == unit) return u.get();
        return nullptr;
    }
    std::vector<const UnitInfo*> infos() const {
        std::vector<const UnitInfo*> out;
        for (const auto& u : units_) out.push_back(u->unit.unit);
        return out;
    }

    MqttMessage availability(const Unit& u, bool online) const {
        return {topics_.availability(*u.unit.unit), online ? "online" : "offline", true};
    }

    void go_offline(Unit& u) {
        if (!u.online) return;
        u.online = false;
        queue_.push_back(availability(u, false));
    }

    // A command's outcome, on the unit's control topic and retained on its
    // code's (the sensor of the command's last outcome).
    void outcome(const Unit& u, int code, const std::string& payload) {
        queue_.push_back({topics_.control(*u.unit.unit), payload, false});
        if (glacio::find_control_code(code) != nullptr)
            queue_.push_back({topics_.control(*u.unit.unit, code), payload, true});
    }

    // --- the connection's thread -------------------------------------------

    void make_client() {
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = mosquitto_new(s_.client_id.c_str(), true, this);
        if (mosq_ == nullptr) throw MqttError(where() + "cannot make an MQTT client: " + std::strerror(errno));
        const std::string will = topics_.bridge_availability();
        int rc = mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !s_.url.user.empty())
            rc = mosquitto_username_pw_set(mosq_, s_.url.user.c_str(),
                                           s_.password.empty() ? nullptr : s_.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && s_.url.tls)
            rc = mosquitto_tls_set(mosq_, s_.ca.empty() ? nullptr : s_.ca.c_str(),
                                   s_.ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw MqttError(where() + "cannot set up the client: " + mosquitto_strerror(rc));
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            static_cast<Impl*>(self)->connected(rc);
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
            static_cast<Impl*>(self)->acknowledged(mid);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<Impl*>(self)->message(m);
        });
        mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
            if (level == MOSQ_LOG_ERR && text != nullptr)
                static_cast<Impl*>(self)->library_error_ = std::string(text).substr(0, 200);
        });
    }

    void run() {
        auto next_attempt = Clock::now();
        auto retry = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
        std::optional<Clock::time_point> flush_until;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stopping_ && !flush_until) {
                    if (!connected_) return;
                    flush_until = Clock::now() + kFlushTime;
                }
                if (fatal_) return;
                if (!connecting_ && !connected_)
                    changed_.wait_until(lock, std::min(next_attempt, Clock::now() + std::chrono::milliseconds(100)),
                                        [this] { return stopping_; });
            }
            const auto now = Clock::now();
            if (flush_until) {
                const bool empty = [this] {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    return queue_.empty();
                }();
                if (!connected_ || now >= *flush_until || (empty && in_flight_.empty())) {
                    if (connected_) {
                        mosquitto_disconnect(mosq_);
                        for (int i = 0; i < 5 && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {}
                    }
                    return;
                }
            }
            if (!connecting_ && !connected_) {
                if (now < next_attempt) continue;
                if (attempt()) continue;
                lost(retry, next_attempt);
                continue;
            }
            const int rc = mosquitto_loop(mosq_, 50, 1);
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS) {
                failure_ = describe(rc, err);
                lost(retry, next_attempt);
                continue;
            }
            if (connecting_ && Clock::now() >= connect_deadline_) {
                failure_ = "no answer from the broker within " +
                           std::to_string(std::chrono::seconds(kConnectTimeout).count()) + " s";
                lost(retry, next_attempt);
                continue;
            }
            if (!connected_) continue;
            retry = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
            if (resync_) resync();
            if (syncing_ && Clock::now() >= sync_deadline_) synced();
            if (!syncing_) publish();
            if (s_.control) check_commands();
        }
    }

    // Starts a connection; false (with failure_ set) when it failed at once.
    bool attempt() {
        failure_.clear();
        refused_ = false;
        library_error_.clear();
        errno = 0;
        const int rc = mosquitto_connect_async(mosq_, s_.url.host.c_str(), s_.url.port, kKeepAliveSeconds);
        const int err = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            failure_ = describe(rc, err);
            return false;
        }
        connecting_ = true;
        connect_deadline_ = Clock::now() + kConnectTimeout;
        return true;
    }

    std::string describe(int rc, int err) const {
        if (!failure_.empty()) return failure_;  // the broker's refusal, said in connected()
        switch (rc) {
            case MOSQ_ERR_ERRNO: return err != 0 ? std::strerror(err) : "connection failed";
            case MOSQ_ERR_EAI: return "cannot resolve " + s_.url.host;
            case MOSQ_ERR_CONN_LOST: return connected_ ? "connection lost" : "the broker closed the connection";
            case MOSQ_ERR_TLS: {
                // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
                const std::size_t colon = library_error_.rfind(':');
                const std::string why = colon == std::string::npos ? library_error_ : library_error_.substr(colon + 1);
                return "TLS failed" + (why.empty() ? std::string() : ": " + why);
            }
            default: return mosquitto_strerror(rc);
        }
    }

    // The connection is gone or never came: said once per reason, tried
    // again after a pause that doubles up to kLongestRetry.
    void lost(Clock::duration& retry, Clock::time_point& next_attempt) {
        const bool was_connected = connected_;
        const bool tls = failure_.rfind("TLS failed", 0) == 0;
        connected_ = connecting_ = syncing_ = false;
        up = false;
        in_flight_.clear();
        // A fresh client: nothing of the old connection's state is carried over.
        make_client();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!first_ && !start_returned_) {
                fatal_ = refused_ || tls;
                first_ = failure_;
                changed_.notify_all();
                if (fatal_) return;
            } else if (failure_ != reported_ || was_connected) {
                run_note(where() + failure_ + (was_connected ? "; reconnecting" : "; trying again"));
            }
            reported_ = failure_;
        }
        next_attempt = Clock::now() + retry;
        retry = std::min<Clock::duration>(retry * 2, kLongestRetry);
    }

    void connected(int rc) {
        connecting_ = false;
        if (rc != 0) {
            refused_ = rc == 4 || rc == 5;  // bad user name or password; not authorised
            std::string why = mosquitto_connack_string(rc);
            if (why.rfind("Connection Refused: ", 0) == 0) why = why.substr(20);
            if (!why.empty() && why.back() == '.') why.pop_back();
            failure_ = "the broker refused the connection: " + why +
                       (refused_ ? " (check the user and --mqtt-password-file)" : "");
            return;
        }
        connected_ = true;
        up = true;
        resync_ = true;
        // The library writes out every line of its log while a callback
        // takes them, a publish's too; only a connection's failure needs them.
        mosquitto_log_callback_set(mosq_, nullptr);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) {
            first_ = "";
            changed_.notify_all();
        }
        if (start_returned_) run_note(where() + "connected");
        reported_.clear();
    }

    // A publish handed to the library; false when it would not take it.
    bool send(const std::string& topic, const std::string& payload, bool retain,
              const std::shared_ptr<Unit>& unit = nullptr, std::uint64_t seq = 0,
              std::int64_t time_ms = 0) {
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        in_flight_.push_back({mid, unit, seq, time_ms});
        return true;
    }

    // On every connection: subscriptions, then the origin, whose return
    // says the broker has handed over what it retained for them. On the
    // run's first connection with a history, the units' retained states
    // tell how far the broker got before this run began.
    void resync() {
        resync_ = false;
        if (s_.control) {
            mosquitto_subscribe(mosq_, nullptr, topics_.setpoint_filter().c_str(), 1);
            mosquitto_subscribe(mosq_, nullptr, topics_.command_filter().c_str(), 1);
        }
        if (!topics_.discovery_status().empty())
            mosquitto_subscribe(mosq_, nullptr, topics_.discovery_status().c_str(), 1);
        reading_retained_ = history_ && !synced_once_;
        if (reading_retained_)
            mosquitto_subscribe(mosq_, nullptr, topics_.state_filter().c_str(), 1);
        mosquitto_subscribe(mosq_, nullptr, topics_.bridge_origin().c_str(), 1);
        send(topics_.bridge_origin(), origin_payload(s_.origin, s_.host, s_.version, run_mark_),
             true);
        syncing_ = true;
        sync_deadline_ = Clock::now() + kSyncTime;
    }

    // What a new subscriber needs, ahead of what waited in the queue, and
    // where each unit's telemetry takes up again.
    void synced() {
        syncing_ = false;
        if (reading_retained_) {
            mosquitto_unsubscribe(mosq_, nullptr, topics_.state_filter().c_str());
            reading_retained_ = false;
        }
        synced_once_ = true;
        history_failed_ = false;
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<MqttMessage> first{{topics_.bridge_availability(), "online", true}};
        if (std::optional<MqttMessage> bridge = bridge_discovery(topics_, info_))
            first.push_back(*bridge);
        const std::int64_t oldest = now_ms() - s_.backlog_ms;
        for (const auto& u : units_) {
            first.insert(first.end(), u->discovery.begin(), u->discovery.end());
            first.push_back(availability(*u, u->online));
            u->state_due = !u->kept.empty();
            u->state_sent = false;
            // After what the broker acknowledged; catch_up() finds what
            // `kept` lost of the rest.
            u->sent_seq = u->acked_seq;
            u->sent_ms = std::max(u->acked_ms, oldest);
            u->gap_until.reset();
            // Nothing of this run acknowledged, and the broker's newest of
            // an earlier one: that run's rounds after it, from the history.
            if (history_ && u->acked_seq == 0 && u->acked_ms < start_ms_ - 1) {
                const std::int64_t to = u->kept.empty() ? start_ms_ : u->kept[0].time_ms;
                if (u->sent_ms < to) u->gap_until = to;
                if (!u->kept.empty()) u->sent_seq = u->kept[0].seq - 1;
            }
        }
        queue_.insert(queue_.begin(), first.begin(), first.end());
    }

    // The queue's messages, then each unit's state and telemetry in turn,
    // as long as the broker keeps up. A round's text is written once for
    // both where its state and its telemetry go out together.
    void publish() {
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

    // The rounds after the last one sent that `kept` no longer holds, now
    // or after a long outage: read from the history, else dropped.
    void catch_up(Unit& u) {
        if (u.gap_until || u.kept.empty() || u.kept[0].seq <= u.sent_seq + 1) return;
        const bool readable = history_ && !history_failed_;
        if (readable && u.sent_ms < u.kept[0].time_ms)
            u.gap_until = u.kept[0].time_ms;
        else if (!readable)
            dropped_ += u.kept[0].seq - u.sent_seq - 1;
        u.sent_seq = u.kept[0].seq - 1;
    }

    // The state of a kept round, written into the buffer kept for it
    // unless it holds it already.
    const std::string& text_of(const Unit& u, const KeptRound& r) {
        // A round read from the history has no number in `kept` (0).
        if (r.seq == 0 || written_unit_ != u.serial || written_seq_ != r.seq) {
            writer_.write(
                written_, u.label_json, r.number,
                std::chrono::system_clock::time_point(std::chrono::milliseconds(r.time_ms)),
                r.record.data());
            written_unit_ = u.serial;
            written_seq_ = r.seq;
        }
        return written_;
    }

    // A batch of the rounds in the unit's gap, read from the history without
    // the lock, and sent on its telemetry.
    void read_gap(const std::shared_ptr<Unit>& u, std::unique_lock<std::mutex>& lock) {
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

    void acknowledged(int mid) {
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

    void message(const mosquitto_message* m) {
        if (m == nullptr || m->topic == nullptr) return;
        const std::string topic = m->topic;
        if (reading_retained_ && m->retain && retained_state(topic, m)) return;
        const bool origin_topic = topic == topics_.bridge_origin();
        const bool too_long = m->payloadlen > (origin_topic ? kMaxOrigin : kMaxIncoming);
        const std::string payload =
            too_long || m->payload == nullptr
                ? std::string()
                : std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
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
                if (c->error.empty() && u.unit.inbox == nullptr) c->error = "this unit takes no commands";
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
    bool retained_state(const std::string& topic, const mosquitto_message* m) {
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
    void origin(const std::string& payload, bool retained) {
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

    void check_commands() {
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

    const MqttSettings s_;
    const MqttTopics topics_;
    const DiscoveryInfo info_;
    const std::chrono::milliseconds control_wait_;
    const KeptReader history_;
    const std::int64_t start_ms_;
    const std::string run_mark_;  // this run's, in its origin message

    // Shared with the poll loop and the session's reloads, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MqttMessage> queue_;  // what is not a state or telemetry
    std::vector<std::shared_ptr<Unit>> units_;
    std::uint64_t dropped_ = 0;
    std::uint64_t serials_ = 0;
    bool stopping_ = false;
    std::optional<std::string> first_;  // how the first connection went: "" connected
    bool fatal_ = false;
    bool start_returned_ = false;  // start() has told how the first connection went
    std::string reported_;  // the last failure said

    // The connection's thread alone.
    struct InFlight {
        int mid;
        std::shared_ptr<Unit> unit;  // telemetry's
        std::uint64_t seq;
        std::int64_t time_ms;
    };
    std::thread thread_;
    mosquitto* mosq_ = nullptr;
    bool connecting_ = false;
    bool connected_ = false;

public:
    // connected_, for a look from another thread (the metrics).
    std::atomic<bool> up{false};

private:
    bool resync_ = false;
    bool syncing_ = false;
    bool reading_retained_ = false;
    bool synced_once_ = false;
    bool history_failed_ = false;  // read in vain on this connection: not again
    bool refused_ = false;
    std::vector<InFlight> in_flight_;
    std::size_t next_unit_ = 0;
    StateWriter writer_;
    std::string written_;  // the last round's text, of `written_unit_`'s round `written_seq_`
    std::uint64_t written_unit_ = 0;
    std::uint64_t written_seq_ = 0;
    std::string other_run_;  // the last other controller said
    Clock::time_point connect_deadline_;
    Clock::time_point sync_deadline_;
    std::string failure_;
    std::string library_error_;
};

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
