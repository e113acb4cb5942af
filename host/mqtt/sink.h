// run --mqtt: a sink that publishes the units to an MQTT broker (topics and
// payloads in messages.h), and takes control commands from it into the
// units' inboxes with --mqtt-control.
//
// The poll loop only writes a unit's latest state into a buffer kept
// between rounds and keeps the round's record; a thread of the sink's own
// owns the connection, publishes at QoS 1, reconnects with a growing pause
// when the broker is away, and on every connection publishes the bridge's
// origin and availability, the discovery configs (made once per unit) and
// each unit's availability and latest state again. Every round goes out
// once on the unit's telemetry topic, oldest first: those the broker did
// not acknowledge before it went away are sent when it is back, as far
// back as the backlog's span, from the run's history when it keeps one
// (so that a restart loses none either) and else from memory. The broker
// never holds up a line.
#pragma once

#include "host/events/events.h"
#include "host/events/inbox.h"
#include "host/events/sink_plug.h"
#include "host/mqtt/settings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// A unit published, and the inbox its control commands go to (null without
// --mqtt-control).
struct MqttUnit {
    const UnitInfo* unit = nullptr;
    ControlInbox* inbox = nullptr;
};

class MqttSink : public Sink {
public:
    // Rounds of a unit kept in memory at most: without a history, the
    // backlog; with one, the newest, which it may not have committed yet.
    static constexpr std::size_t kKeptInMemory = 10000;
    static constexpr std::size_t kKeptWithHistory = 64;

    // `control_wait`: how long a command from the broker may wait for its
    // unit's answer before its outcome says it had none. `history`: where
    // the rounds of a long outage, or of before a restart, are read; empty
    // without one.
    MqttSink(MqttSettings settings, std::vector<MqttUnit> units,
             std::chrono::milliseconds control_wait, KeptReader history = {});
    // Publishes every unit and the bridge offline, waits a little for the
    // queue to go out, and disconnects.
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    // Starts the connection and waits up to `wait` for the broker's first
    // answer. Throws MqttError when nothing could ever work: the broker
    // refused the user or password, or its certificate does not verify.
    // Otherwise the line to tell: connected, or not reachable yet (and
    // tried again in the background).
    std::string start(std::chrono::milliseconds wait = std::chrono::seconds(5));

    void line(const Stamp&, const LineEvent&) override;
    void round(const Stamp&, const RoundEvent&) override;
    void unit(const Stamp&, const UnitEvent&) override;
    // Only rounds, units and lines: no line builds frame or byte events for it.
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

    // The units published from now on (a reload changed them), with the
    // same conditions as the constructor's: a new unit gets its discovery
    // configs, one taken out is published offline and its configs are left.
    void set_units(const std::vector<MqttUnit>& units);

    // Rounds never sent on telemetry so far: older than the backlog's span
    // or than what was kept when the broker came back.
    std::uint64_t dropped() const;

    // Whether the broker took the connection and it has not been lost
    // since; from any thread.
    bool connected() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tool
