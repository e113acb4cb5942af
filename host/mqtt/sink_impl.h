// MqttSink's inside, shared by the files that each do one of its jobs:
//   sink.cpp        what the poll loop and reloads hand it (rounds, units,
//                   lines), and the messages they queue
//   connection.cpp  the connection's thread: the client, its loop,
//                   reconnecting, and what each new connection is sent first
//   publishing.cpp  the queue and each unit's state and telemetry, as far as
//                   the broker keeps up
//   backlog.cpp     the rounds the broker did not take: acknowledgements,
//                   the gap after an outage, read back from the history
//   incoming.cpp    what the broker sends: commands, Home Assistant's
//                   status, other controllers' origin
// Only these files include it.
#pragma once

#include "host/mqtt/kept.h"
#include "host/mqtt/messages.h"
#include "host/mqtt/sink.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace tool {

namespace mqtt_sink {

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

inline std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace mqtt_sink

class MqttSink::Impl {
public:
    using Clock = mqtt_sink::Clock;

    Impl(MqttSettings settings, std::vector<MqttUnit> units, std::chrono::milliseconds control_wait,
         KeptReader history);
    ~Impl();

    // sink.cpp: the calls of MqttSink.
    std::string start(std::chrono::milliseconds wait);
    void round(const Stamp& t, const RoundEvent& e);
    void unit(const Stamp& t, const UnitEvent& e);
    void line(const LineEvent& e);
    void set_units(const std::vector<MqttUnit>& units);
    std::uint64_t dropped() const;

    // connected_, for a look from another thread (the metrics).
    std::atomic<bool> up{false};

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
    // A message handed to the library and not yet acknowledged.
    struct InFlight {
        int mid;
        std::shared_ptr<Unit> unit;  // telemetry's
        std::uint64_t seq;
        std::int64_t time_ms;
    };

    // sink.cpp
    std::shared_ptr<Unit> made(const MqttUnit& m, std::int64_t acked_ms);
    std::string where() const { return "--mqtt " + s_.url.text + ": "; }
    std::string discovery_said() const;
    // With mutex_ held, as every use of units_.
    Unit* find(const UnitInfo* unit) const;
    std::vector<const UnitInfo*> infos() const;
    MqttMessage availability(const Unit& u, bool online) const;
    void go_offline(Unit& u);
    void outcome(const Unit& u, int code, const std::string& payload);

    // connection.cpp: the connection's thread.
    void make_client();
    void run();
    bool attempt();
    std::string describe(int rc, int err) const;
    void lost(Clock::duration& retry, Clock::time_point& next_attempt);
    void connected(int rc);
    bool send(const std::string& topic, const std::string& payload, bool retain,
              const std::shared_ptr<Unit>& unit = nullptr, std::uint64_t seq = 0,
              std::int64_t time_ms = 0);
    void resync();
    void synced();

    // publishing.cpp
    void publish();
    const std::string& text_of(const Unit& u, const KeptRound& r);

    // backlog.cpp
    void resume(Unit& u, std::int64_t oldest);
    void catch_up(Unit& u);
    void read_gap(const std::shared_ptr<Unit>& u, std::unique_lock<std::mutex>& lock);
    void acknowledged(int mid);

    // incoming.cpp
    void message(const mosquitto_message* m);
    bool retained_state(const std::string& topic, const mosquitto_message* m);
    void origin(const std::string& payload, bool retained);
    void check_commands();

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
    std::string reported_;         // the last failure said

    // The connection's thread alone.
    std::thread thread_;
    mosquitto* mosq_ = nullptr;
    bool connecting_ = false;
    bool connected_ = false;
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

}  // namespace tool
