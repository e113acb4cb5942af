// What run --mqtt publishes, as topics and payloads: the units' states, the
// availability messages, the discovery configs of every reading and alarm,
// and the control commands taken from the broker with their outcomes.
// Nothing here talks to a broker.
//
//   PREFIX/bridge/availability   "online" / "offline" (the last will)
//   PREFIX/UNIT/availability     "online" while its rounds publish
//   PREFIX/UNIT/state            {"unit", "round", "time", "readings", "alarms"}
//   PREFIX/UNIT/set/setpoint     a set-point (with --mqtt-control)
//   PREFIX/UNIT/command          a control code (with --mqtt-control)
//   PREFIX/UNIT/control          how a command from the broker went
//   DISCOVERY/sensor/NODE/OBJECT/config, DISCOVERY/binary_sensor/...
#pragma once

#include "host/events/events.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = true;
};

class MqttTopics {
public:
    MqttTopics(std::string prefix, std::string discovery)
        : prefix_(std::move(prefix)), discovery_(std::move(discovery)) {}

    std::string bridge_availability() const { return prefix_ + "/bridge/availability"; }
    std::string availability(const UnitInfo& u) const { return unit(u) + "/availability"; }
    std::string state(const UnitInfo& u) const { return unit(u) + "/state"; }
    std::string setpoint(const UnitInfo& u) const { return unit(u) + "/set/setpoint"; }
    std::string command(const UnitInfo& u) const { return unit(u) + "/command"; }
    std::string control(const UnitInfo& u) const { return unit(u) + "/control"; }
    // What the run subscribes to for control commands.
    std::string setpoint_filter() const { return prefix_ + "/+/set/setpoint"; }
    std::string command_filter() const { return prefix_ + "/+/command"; }
    // Where Home Assistant says it (re)started; "" without discovery.
    std::string discovery_status() const { return discovery_.empty() ? "" : discovery_ + "/status"; }
    const std::string& prefix() const { return prefix_; }
    const std::string& discovery() const { return discovery_; }

private:
    std::string unit(const UnitInfo& u) const { return prefix_ + "/" + u.label(); }
    std::string prefix_;
    std::string discovery_;
};

// The state of a published round: the readings by their keys, each as
// shown under the scale `fields` gives it (shown_reading.h), every alarm of the driver's table as
// {"label", "active"} by its key, the round's number and the time it was
// published.
std::string state_payload(const UnitInfo& unit, unsigned round,
                          std::chrono::system_clock::time_point time, const unsigned char* record,
                          const FieldLabels& fields = {});

// The retained discovery configs: one sensor per reading (named, and with
// its unit of measurement, where `fields` says) and one binary_sensor per
// alarm for each unit (a device per unit, the run's bridge its
// via_device), and the bridge's connectivity. None without a discovery
// prefix.
std::vector<MqttMessage> discovery_messages(const MqttTopics& topics,
                                            const std::vector<const UnitInfo*>& units,
                                            const FieldLabels& fields = {});
// The configs of one unit alone, for a unit a reload added.
std::vector<MqttMessage> unit_discovery_messages(const MqttTopics& topics, const UnitInfo& unit,
                                                 const FieldLabels& fields = {});

// A control command from the broker: the unit it is for and the command,
// or why it is refused (`error`; the unit is still known when the topic
// named one).
struct MqttCommand {
    std::optional<std::size_t> unit;  // index in the units
    ControlRequest request;
    std::string error;
};
// nullopt when `topic` is no control topic of the run. The set-point topic
// takes a whole number within the set-point's range; the command topic a
// control code that sends a command without a value (100, 102).
std::optional<MqttCommand> parse_command(const MqttTopics& topics,
                                         const std::vector<const UnitInfo*>& units,
                                         const std::string& topic, const std::string& payload);

// What PREFIX/UNIT/control says of a command: how it went, or why it was
// not carried out.
std::string control_outcome(const ControlRequest& request, const ControlEvent& event);
std::string control_refusal(const std::string& topic, const std::string& payload,
                            const std::string& error);

}  // namespace tool
