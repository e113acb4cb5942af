// run --agentx: a sink that keeps what the SNMP subagent serves from the
// event stream. The poll loop only updates this state and swaps in a new
// snapshot at the end of a round or when a line or a unit changes; the
// subagent's thread reads snapshots and takes the notifications queued for
// it, so no manager and no master agent can hold up a line.
#pragma once

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/events/events.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tool {

// The unit's state as the unit table gives it (its enumeration's numbers).
enum class SnmpUnitState : int { Up = 1, Stale = 2, LineLost = 3, Waiting = 4 };

struct SnmpUnit {
    // The unit's row in every table: its place in the run's order at the
    // start, kept through a reload; a unit a reload adds takes the next
    // number not given yet. Two lines may each have a unit at one address.
    std::uint32_t number = 1;
    int address = 1;
    std::string name;
    std::string port;
    bool published_once = false;
    bool stale = false;
    bool line_up = true;
    SnmpUnitState state() const;
    std::array<unsigned char, glacio::kRecordSize> record{};  // the last published
    std::uint32_t last_published = 0;  // seconds since the epoch; 0 before the first
    std::uint64_t rounds[kRoundOutcomeCount] = {};  // by RoundEvent::Outcome
    // Each row of the driver's alarm table: since when it is active, in
    // seconds since the epoch; 0 while it is not.
    std::array<std::uint32_t, glacio::kAlarmCount> alarm_since{};
};

// The units in the order of their numbers.
struct SnmpSnapshot {
    std::vector<SnmpUnit> units;
};

struct SnmpNotification {
    // The notification's number under the MIB's notifications arc.
    enum Kind : int {
        AlarmActive = 1,
        AlarmCleared = 2,
        UnitStale = 3,
        UnitReestablished = 4,
        LineLost = 5,
        LineReopened = 6,
    };
    Kind kind = AlarmActive;
    int address = 0;
    std::string unit_name;
    std::string port;          // the unit's line
    std::uint32_t number = 0;  // its row in the tables (SnmpUnit::number)
    std::string key;    // the alarm's key, or the event's name ("stale", "line_lost")
    std::string label;  // in English
};

class SnmpSink : public Sink {
public:
    // Notifications not yet taken are dropped beyond this many, the oldest first.
    static constexpr std::size_t kMaxPending = 256;

    // `units` outlive the sink; they are numbered in this order. `fields`
    // names the readings, gives their units and scales them.
    explicit SnmpSink(const std::vector<const UnitInfo*>& units, FieldLabels fields = {});

    // The units polled from now on (after a reload), called between events
    // as an event is: a unit kept keeps its state and its number, a new one
    // takes the next number and is waiting for its first round, and the rows
    // of one taken out are gone from the next snapshot.
    void set_units(const std::vector<const UnitInfo*>& units);
    // What the readings are called; the same for the sink's whole life.
    const FieldLabels& fields() const { return fields_; }

    void line(const Stamp&, const LineEvent&) override;
    void round(const Stamp&, const RoundEvent&) override;
    void unit(const Stamp&, const UnitEvent&) override;
    void round_end() override;

    // The state last published; never null.
    std::shared_ptr<const SnmpSnapshot> snapshot() const;
    // The notifications queued since the last call, oldest first.
    std::vector<SnmpNotification> take_notifications();
    // Called (from a poll thread, without the sink's lock) whenever there
    // is a notification to take; it must not block.
    void on_notification(std::function<void()> wake);

private:
    SnmpUnit* state_of(const UnitInfo* unit);
    SnmpUnit fresh(const UnitInfo& info);
    // A notification about `u`.
    static SnmpNotification about(const SnmpUnit& u, SnmpNotification::Kind kind, std::string key,
                                  std::string label);
    void notify(SnmpNotification n);
    void publish();

    const FieldLabels fields_;
    std::vector<const UnitInfo*> keys_;
    std::vector<SnmpUnit> units_;  // in the order of keys_
    std::uint32_t next_number_ = 1;

    mutable std::mutex mutex_;
    std::shared_ptr<const SnmpSnapshot> snapshot_;
    std::deque<SnmpNotification> pending_;
    std::function<void()> wake_;
};

}  // namespace tool
