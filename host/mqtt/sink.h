// run --mqtt: a sink that publishes the units to an MQTT broker (topics and
// payloads in messages.h), and takes control commands from it into the
// units' inboxes with --mqtt-control.
//
// The poll loop only ever appends to a bounded queue; a thread of the
// sink's own owns the connection, publishes the queue at QoS 1, reconnects
// with a growing pause when the broker is away, and on every connection
// publishes the bridge's availability, the discovery configs and each
// unit's availability and last state again. When the queue is full the
// oldest state goes first (counted); the broker never holds up a line.
#pragma once

#include "host/events/events.h"
#include "host/events/inbox.h"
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
    // Messages queued at most; beyond, the oldest state is dropped.
    static constexpr std::size_t kMaxQueued = 1000;

    // `control_wait`: how long a command from the broker may wait for its
    // unit's answer before its outcome says it had none.
    MqttSink(MqttSettings settings, std::vector<MqttUnit> units,
             std::chrono::milliseconds control_wait);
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

    // The units published from now on (a reload changed them), with the
    // same conditions as the constructor's: a new unit gets its discovery
    // configs, one taken out is published offline and its configs are left.
    void set_units(const std::vector<MqttUnit>& units);

    // State messages dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tool
