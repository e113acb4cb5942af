#include "host/mqtt/sink.h"

#include "host/common/std_streams.h"
#include "host/mqtt/messages.h"

#include <mosquitto.h>

#include <algorithm>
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
constexpr int kMaxInFlight = 20;
// A connection not answered in this long is given up and tried again.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
// At the end, how long the last messages may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);
// Payloads taken from the broker, at most (a set-point, a code, "online").
constexpr int kMaxIncoming = 64;

std::once_flag library_ready;

}  // namespace

class MqttSink::Impl {
public:
    Impl(MqttSettings settings, std::vector<MqttUnit> units, std::chrono::milliseconds control_wait)
        : s_(std::move(settings)), topics_(s_.topic, s_.discovery_prefix), control_wait_(control_wait) {
        for (const MqttUnit& u : units) {
            // A unit's topics are named by its label alone.
            for (const Published& other : units_)
                if (other.unit.unit->label() == u.unit->label())
                    throw MqttError("--mqtt: unit " + u.unit->label() +
                                    " is on more than one line; name the units in the configuration");
            units_.push_back(published(u));
        }
    }

    ~Impl() {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = 0; i < units_.size(); ++i)
                    push(availability(i, false), false);
                push({topics_.bridge_availability(), "offline", true}, false);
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

    void round(const Stamp& t, const RoundEvent& e) {
        if (e.outcome != RoundEvent::Published || t.unit == nullptr) return;
        MqttMessage state{topics_.state(*t.unit),
                          state_payload(*t.unit, e.number, t.wall, e.record.data(), s_.fields), true};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::optional<std::size_t> i = index_of(t.unit);
            if (!i) return;
            if (!units_[*i].online) {
                units_[*i].online = true;
                push(availability(*i, true), false);
            }
            units_[*i].last_state = state.payload;
            push(std::move(state), true);
        }
        changed_.notify_all();
    }

    void unit(const Stamp& t, const UnitEvent& e) {
        if (e.kind != UnitEvent::Stale) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (const std::optional<std::size_t> i = index_of(t.unit)) go_offline(*i);
        }
        changed_.notify_all();
    }

    void line(const LineEvent& e) {
        if (e.kind != LineEvent::Lost) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i < units_.size(); ++i)
                if (units_[i].unit.unit->port == e.port) go_offline(i);
        }
        changed_.notify_all();
    }

    // A reload: a unit kept keeps what it had; a new one gets its discovery
    // configs and is offline until its first round; one taken out is
    // published offline, its configs and last state left retained (Home
    // Assistant shows its entities unavailable), and a command from the
    // broker it had pending is answered as not carried out.
    void set_units(const std::vector<MqttUnit>& units) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::vector<Published> next;
            for (const MqttUnit& u : units) {
                const std::optional<std::size_t> kept = index_of(u.unit);
                if (kept) {
                    next.push_back(std::move(units_[*kept]));
                    next.back().unit.inbox = u.inbox;
                    units_[*kept].unit.unit = nullptr;
                    continue;
                }
                next.push_back(published(u));
                for (MqttMessage& m : unit_discovery_messages(topics_, *u.unit, s_.fields))
                    push(std::move(m), false);
                push({topics_.availability(*u.unit), "offline", true}, false);
            }
            for (Published& gone : units_) {
                if (gone.unit.unit == nullptr) continue;
                push({topics_.availability(*gone.unit.unit), "offline", true}, false);
                if (gone.pending)
                    push({topics_.control(*gone.unit.unit),
                          control_refusal(gone.pending->topic, gone.pending->request.text,
                                          "the unit was taken out of the run by a reload"),
                          false},
                         false);
            }
            units_ = std::move(next);
        }
        changed_.notify_all();
    }

    std::uint64_t dropped() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    struct Queued {
        MqttMessage message;
        bool state = false;  // a unit's state: the first to go when the queue is full
    };
    // A command from the broker handed to a unit's inbox, waiting for its result.
    struct Pending {
        std::string topic;
        ControlRequest request;
        Clock::time_point deadline;
    };
    struct Published {
        MqttUnit unit;
        bool online = false;
        std::string last_state;  // "" before its first published round
        std::optional<Pending> pending;
    };
    static Published published(const MqttUnit& u) {
        Published p;
        p.unit = u;
        return p;
    }

    std::string where() const { return "--mqtt " + s_.url.text + ": "; }
    std::string discovery_said() const {
        return s_.discovery_prefix.empty() ? " (no discovery)"
                                           : " (discovery under " + s_.discovery_prefix + "/)";
    }

    // With mutex_ held, as every use of units_.
    std::optional<std::size_t> index_of(const UnitInfo* unit) const {
        for (std::size_t i = 0; i < units_.size(); ++i)
            if (units_[i].unit.unit == unit) return i;
        return std::nullopt;
    }
    std::vector<const UnitInfo*> infos() const {
        std::vector<const UnitInfo*> out;
        for (const Published& u : units_) out.push_back(u.unit.unit);
        return out;
    }

    MqttMessage availability(std::size_t i, bool online) const {
        return {topics_.availability(*units_[i].unit.unit), online ? "online" : "offline", true};
    }

    void go_offline(std::size_t i) {
        if (!units_[i].online) return;
        units_[i].online = false;
        push(availability(i, false), false);
    }

    // With mutex_ held.
    void push(MqttMessage m, bool state) {
        if (queue_.size() >= MqttSink::kMaxQueued) {
            auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) { return q.state; });
            if (oldest == queue_.end()) oldest = queue_.begin();
            queue_.erase(oldest);
            ++dropped_;
            ++dropped_unsaid_;
        }
        queue_.push_back({std::move(m), state});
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
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
            Impl* me = static_cast<Impl*>(self);
            if (me->in_flight_ > 0) --me->in_flight_;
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
                if (!connected_ || now >= *flush_until || (empty && in_flight_ == 0)) {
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
            publish_queue();
            check_commands();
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
        connected_ = connecting_ = false;
        in_flight_ = 0;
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
        resync_ = true;
        std::uint64_t dropped = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const bool again = start_returned_;
            if (!first_) {
                first_ = "";
                changed_.notify_all();
            }
            dropped = dropped_unsaid_;
            dropped_unsaid_ = 0;
            if (again)
                run_note(where() + "connected" +
                         (dropped != 0 ? "; " + std::to_string(dropped) +
                                             " messages dropped while it was away"
                                       : std::string()));
            reported_.clear();
        }
    }

    // On every connection: subscriptions, then what a new subscriber needs,
    // ahead of what waited in the queue.
    void resync() {
        resync_ = false;
        if (s_.control) {
            mosquitto_subscribe(mosq_, nullptr, topics_.setpoint_filter().c_str(), 1);
            mosquitto_subscribe(mosq_, nullptr, topics_.command_filter().c_str(), 1);
        }
        if (!topics_.discovery_status().empty())
            mosquitto_subscribe(mosq_, nullptr, topics_.discovery_status().c_str(), 1);
        std::vector<Queued> first;
        first.push_back({{topics_.bridge_availability(), "online", true}, false});
        const std::lock_guard<std::mutex> lock(mutex_);
        for (MqttMessage& m : discovery_messages(topics_, infos(), s_.fields))
            first.push_back({std::move(m), false});
        for (std::size_t i = 0; i < units_.size(); ++i) {
            first.push_back({availability(i, units_[i].online), false});
            const std::string topic = topics_.state(*units_[i].unit.unit);
            const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                            [&](const Queued& q) { return q.message.topic == topic; });
            if (!units_[i].last_state.empty() && !queued)
                first.push_back({{topic, units_[i].last_state, true}, true});
        }
        queue_.insert(queue_.begin(), first.begin(), first.end());
        while (queue_.size() > MqttSink::kMaxQueued) {
            auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) { return q.state; });
            queue_.erase(oldest == queue_.end() ? queue_.begin() : oldest);
            ++dropped_;
            ++dropped_unsaid_;
        }
    }

    void publish_queue() {
        while (in_flight_ < kMaxInFlight) {
            Queued q;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) return;
                q = std::move(queue_.front());
                queue_.pop_front();
            }
            const MqttMessage& m = q.message;
            const int rc = mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                             m.payload.data(), 1, m.retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                const std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_front(std::move(q));
                return;
            }
            ++in_flight_;
        }
    }

    void message(const mosquitto_message* m) {
        if (m == nullptr || m->topic == nullptr) return;
        const std::string topic = m->topic;
        const bool too_long = m->payloadlen > kMaxIncoming;
        const std::string payload =
            too_long || m->payload == nullptr
                ? std::string()
                : std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        std::string note;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (topic == topics_.discovery_status()) {
                if (payload == "online")
                    for (MqttMessage& d : discovery_messages(topics_, infos(), s_.fields))
                        push(std::move(d), false);
                return;
            }
            if (!s_.control) return;
            std::optional<MqttCommand> c = parse_command(topics_, infos(), topic, payload);
            if (!c) return;
            if (too_long) c->error = "longer than " + std::to_string(kMaxIncoming) + " bytes";
            if (!c->unit) {
                note = where() + "command on " + topic.substr(0, 100) + ": " + c->error;
            } else {
                Published& u = units_[*c->unit];
                const std::string outcome = topics_.control(*u.unit.unit);
                if (c->error.empty() && u.unit.inbox == nullptr) c->error = "this unit takes no commands";
                if (c->error.empty() && u.pending) c->error = "another command for the unit is pending";
                if (c->error.empty() && u.unit.inbox->offer(c->request) == ControlInbox::Offer::Busy)
                    c->error = "another command for the unit is pending";
                if (!c->error.empty()) {
                    push({outcome, control_refusal(topic, payload, c->error), false}, false);
                    return;
                }
                note = where() + "command for unit " + u.unit.unit->label() + ": " + c->request.text;
                u.pending = Pending{topic, c->request, Clock::now() + control_wait_};
            }
        }
        run_note(note);
    }

    void check_commands() {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Published& u : units_) {
            if (!u.pending) continue;
            const Pending& p = *u.pending;
            const std::string outcome = topics_.control(*u.unit.unit);
            if (const std::optional<ControlEvent> r = u.unit.inbox->wait(std::chrono::milliseconds(0))) {
                push({outcome, control_outcome(p.request, *r), false}, false);
                u.pending.reset();
            } else if (Clock::now() >= p.deadline) {
                push({outcome,
                      control_refusal(p.topic, p.request.text,
                                      "accepted, no result within " + std::to_string(control_wait_.count()) + " ms"),
                      false},
                     false);
                u.pending.reset();
            }
        }
    }

    const MqttSettings s_;
    const MqttTopics topics_;
    const std::chrono::milliseconds control_wait_;

    // Shared with the poll loop and the session's reloads, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    std::vector<Published> units_;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_unsaid_ = 0;
    bool stopping_ = false;
    std::optional<std::string> first_;  // how the first connection went: "" connected
    bool fatal_ = false;
    bool start_returned_ = false;  // start() has told how the first connection went
    std::string reported_;  // the last failure said

    // The connection's thread alone.
    std::thread thread_;
    mosquitto* mosq_ = nullptr;
    bool connecting_ = false;
    bool connected_ = false;
    bool resync_ = false;
    bool refused_ = false;
    int in_flight_ = 0;
    Clock::time_point connect_deadline_;
    std::string failure_;
    std::string library_error_;
};

MqttSink::MqttSink(MqttSettings settings, std::vector<MqttUnit> units,
                   std::chrono::milliseconds control_wait)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(units), control_wait)) {}

MqttSink::~MqttSink() = default;

std::string MqttSink::start(std::chrono::milliseconds wait) { return impl_->start(wait); }

void MqttSink::line(const Stamp&, const LineEvent& e) { impl_->line(e); }
void MqttSink::round(const Stamp& t, const RoundEvent& e) { impl_->round(t, e); }
void MqttSink::unit(const Stamp& t, const UnitEvent& e) { impl_->unit(t, e); }
void MqttSink::set_units(const std::vector<MqttUnit>& units) { impl_->set_units(units); }
std::uint64_t MqttSink::dropped() const { return impl_->dropped(); }

}  // namespace tool
