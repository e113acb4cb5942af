// What run --mqtt publishes, as topics and payloads: the units' states and
// telemetry, the availability messages, the bridge's origin, the discovery
// configs of every reading, alarm and control, and the control commands
// taken from the broker with their outcomes. Nothing here talks to a broker.
//
//   BASE/bridge/availability     "online" / "offline" (the last will)
//   BASE/bridge/origin           which controller publishes under BASE
//   BASE/UNIT/availability       "online" while its rounds publish
//   BASE/UNIT/state              the latest round (retained)
//   BASE/UNIT/telemetry          every round once, oldest first
//   BASE/UNIT/set/setpoint       a set-point (with --mqtt-control)
//   BASE/UNIT/command            a control code (with --mqtt-control)
//   BASE/UNIT/control            how a command from the broker went
//   BASE/UNIT/control/CODE       the same, per code (retained)
//   DISCOVERY/COMPONENT/NODE/OBJECT/config
#pragma once

#include "host/events/events.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    MqttTopics(std::string base, std::string discovery)
        : base_(std::move(base)), discovery_(std::move(discovery)) {}

    std::string bridge_availability() const { return base_ + "/bridge/availability"; }
    std::string bridge_origin() const { return base_ + "/bridge/origin"; }
    std::string availability(const UnitInfo& u) const { return unit(u) + "/availability"; }
    std::string state(const UnitInfo& u) const { return unit(u) + "/state"; }
    std::string telemetry(const UnitInfo& u) const { return unit(u) + "/telemetry"; }
    std::string setpoint(const UnitInfo& u) const { return unit(u) + "/set/setpoint"; }
    std::string command(const UnitInfo& u) const { return unit(u) + "/command"; }
    std::string control(const UnitInfo& u) const { return unit(u) + "/control"; }
    std::string control(const UnitInfo& u, int code) const {
        return control(u) + "/" + std::to_string(code);
    }
    // What the run subscribes to.
    std::string setpoint_filter() const { return base_ + "/+/set/setpoint"; }
    std::string command_filter() const { return base_ + "/+/command"; }
    std::string state_filter() const { return base_ + "/+/state"; }
    // Where Home Assistant says it (re)started; "" without discovery.
    std::string discovery_status() const { return discovery_.empty() ? "" : discovery_ + "/status"; }
    const std::string& base() const { return base_; }
    const std::string& discovery() const { return discovery_; }

private:
    std::string unit(const UnitInfo& u) const { return base_ + "/" + u.label(); }
    std::string base_;
    std::string discovery_;
};

// The state of a published round: the readings by their keys, each as shown
// under the scale `fields` gives it (shown_reading.h), every alarm of the
// driver's table as {"label", "active"} by its key, the round's number and
// the time it was published. The text is written into a buffer of the
// caller's from pieces made once, so that a round costs no allocation once
// the buffer has grown to a state's size. One writer per thread.
class StateWriter {
public:
    explicit StateWriter(const FieldLabels& fields = {});
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;
    ~StateWriter();

    // `unit` is the "unit" member's value as JSON (json_quote(label)).
    // `out` is written over.
    void write(std::string& out, const std::string& unit, unsigned round,
               std::chrono::system_clock::time_point time, const unsigned char* record);

private:
    struct Pieces;
    std::unique_ptr<Pieces> p_;
};

// StateWriter's text as a string of its own.
std::string state_payload(const UnitInfo& unit, unsigned round,
                          std::chrono::system_clock::time_point time, const unsigned char* record,
                          const FieldLabels& fields = {});

// The time in a state's "time" (2026-12-18T17:20:01.123+01:00) as
// milliseconds since 1970; nullopt for any other text.
std::optional<std::int64_t> state_time_ms(const std::string& payload);

// What the discovery configs say beyond the topics.
struct DiscoveryInfo {
    FieldLabels fields;                  // names, units and device classes of the readings
    std::string version = {};            // glacio-host's, the devices' sw_version
    std::string configuration_url = {};  // the status page; "" without one
    bool control = false;                // with the control entities
};

// The bridge's connectivity config: the run as a device of its own, which
// the units name as their via_device. nullopt without a discovery prefix.
std::optional<MqttMessage> bridge_discovery(const MqttTopics& topics, const DiscoveryInfo& info);

// The retained configs of one unit (a device): a sensor per reading (named,
// with its unit, device and state class where `fields` say), a
// binary_sensor per alarm (its level and id as attributes), and with
// control a number for the set-point, a button per command without a value
// and a sensor per command for its last outcome. None without a discovery
// prefix.
std::vector<MqttMessage> unit_discovery_messages(const MqttTopics& topics, const UnitInfo& unit,
                                                 const DiscoveryInfo& info);

// The bridge's and every unit's configs.
std::vector<MqttMessage> discovery_messages(const MqttTopics& topics,
                                            const std::vector<const UnitInfo*>& units,
                                            const DiscoveryInfo& info);

// What BASE/bridge/origin holds: this controller's id, host and version,
// and the run's own mark, so that the run knows its own message when it
// comes back.
std::string origin_payload(const std::string& id, const std::string& host,
                           const std::string& version, const std::string& run);
// The id and run of an origin payload; nullopt when it is none.
struct Origin {
    std::string id, host, run;
};
std::optional<Origin> parse_origin(const std::string& payload);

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
// not carried out. `outcome` is a word for the command's sensor.
std::string control_outcome(const ControlRequest& request, const ControlEvent& event);
std::string control_refusal(const std::string& topic, const std::string& payload,
                            const std::string& error);

}  // namespace tool
