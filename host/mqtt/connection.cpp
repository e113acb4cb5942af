// run --mqtt: the connection's thread (sink_impl.h).
#include "host/common/std_streams.h"
#include "host/mqtt/sink_impl.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tool {

using namespace mqtt_sink;

void MqttSink::Impl::make_client() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = mosquitto_new(s_.client_id.c_str(), true, this);
    if (mosq_ == nullptr)
        throw MqttError(where() + "cannot make an MQTT client: " + std::strerror(errno));
    const std::string will = topics_.bridge_availability();
    int rc = mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !s_.url.user.empty())
        rc = mosquitto_username_pw_set(mosq_, s_.url.user.c_str(),
                                       s_.password.empty() ? nullptr : s_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && s_.url.tls)
        rc = mosquitto_tls_set(mosq_, s_.ca.empty() ? nullptr : s_.ca.c_str(),
                               s_.ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                               nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        throw MqttError(where() + "cannot set up the client: " + mosquitto_strerror(rc));
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connected(rc); });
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

void MqttSink::Impl::run() {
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
                changed_.wait_until(
                    lock, std::min(next_attempt, Clock::now() + std::chrono::milliseconds(100)),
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
                    for (int i = 0; i < 5 && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS;
                         ++i) {
                    }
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
bool MqttSink::Impl::attempt() {
    failure_.clear();
    refused_ = false;
    library_error_.clear();
    errno = 0;
    const int rc =
        mosquitto_connect_async(mosq_, s_.url.host.c_str(), s_.url.port, kKeepAliveSeconds);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        failure_ = describe(rc, err);
        return false;
    }
    connecting_ = true;
    connect_deadline_ = Clock::now() + kConnectTimeout;
    return true;
}

std::string MqttSink::Impl::describe(int rc, int err) const {
    if (!failure_.empty()) return failure_;  // the broker's refusal, said in connected()
    switch (rc) {
        case MOSQ_ERR_ERRNO: return err != 0 ? std::strerror(err) : "connection failed";
        case MOSQ_ERR_EAI: return "cannot resolve " + s_.url.host;
        case MOSQ_ERR_CONN_LOST:
            return connected_ ? "connection lost" : "the broker closed the connection";
        case MOSQ_ERR_TLS: {
            // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
            const std::size_t colon = library_error_.rfind(':');
            const std::string why =
                colon == std::string::npos ? library_error_ : library_error_.substr(colon + 1);
            return "TLS failed" + (why.empty() ? std::string() : ": " + why);
        }
        default: return mosquitto_strerror(rc);
    }
}

// The connection is gone or never came: said once per reason, tried
// again after a pause that doubles up to kLongestRetry.
void MqttSink::Impl::lost(Clock::duration& retry, Clock::time_point& next_attempt) {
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

void MqttSink::Impl::connected(int rc) {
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
bool MqttSink::Impl::send(const std::string& topic, const std::string& payload, bool retain,
                          const std::shared_ptr<Unit>& unit, std::uint64_t seq,
                          std::int64_t time_ms) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    in_flight_.push_back({mid, unit, seq, time_ms});
    return true;
}

// On every connection: subscriptions, then the origin, whose return
// says the broker has handed over what it retained for them. On the
// run's first connection with a history, the units' retained states
// tell how far the broker got before this run began.
void MqttSink::Impl::resync() {
    resync_ = false;
    if (s_.control) {
        mosquitto_subscribe(mosq_, nullptr, topics_.setpoint_filter().c_str(), 1);
        mosquitto_subscribe(mosq_, nullptr, topics_.command_filter().c_str(), 1);
    }
    if (!topics_.discovery_status().empty())
        mosquitto_subscribe(mosq_, nullptr, topics_.discovery_status().c_str(), 1);
    reading_retained_ = history_ && !synced_once_;
    if (reading_retained_) mosquitto_subscribe(mosq_, nullptr, topics_.state_filter().c_str(), 1);
    mosquitto_subscribe(mosq_, nullptr, topics_.bridge_origin().c_str(), 1);
    send(topics_.bridge_origin(), origin_payload(s_.origin, s_.host, s_.version, run_mark_), true);
    syncing_ = true;
    sync_deadline_ = Clock::now() + kSyncTime;
}

// What a new subscriber needs, ahead of what waited in the queue, and
// where each unit's telemetry takes up again.
void MqttSink::Impl::synced() {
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
        resume(*u, oldest);
    }
    queue_.insert(queue_.begin(), first.begin(), first.end());
}

}  // namespace tool
