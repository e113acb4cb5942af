// What the user asked a run to do: the lines, the units on them and the
// control commands to send, from the command line or a configuration file
// (config.h). Plain values, included by every room that needs them.
#pragma once

#include "host/wire/serial.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A control command to send between rounds.
struct ControlRequest {
    int code = 0;            // 100, 102 or 106
    std::int16_t value = 0;  // set-point, for 106
    std::string text;        // as given on the command line
};

// One unit on a line.
struct UnitOptions {
    int address = 1;
    std::string name;                    // labels its output; "" for its address
    std::string settings;                // settings file for its InitSetting; "" for {}
    std::optional<unsigned> interval_ms;  // not given: the run's
    std::vector<ControlRequest> controls;
    std::optional<int> modbus_id;  // run --modbus: its unit id; not given: its address
};

// One serial line and the units on it.
struct LineOptions {
    // A serial port, or tcp://HOST:PORT or rfc2217://HOST:PORT for a line
    // behind a serial device server; not given: start glacio-sim on a
    // pseudo-terminal.
    std::optional<std::string> port;
    std::optional<int> baud;          // not given: the device's preset
    wire::Parity parity = wire::Parity::None;
    int stop_bits = 1;
    bool rs485 = false;               // the kernel's RS-485 mode on a local port
    std::string scenario;             // scenario file for the started simulator
    std::vector<UnitOptions> units;
};

// run --mqtt: the broker the run publishes to, and how.
struct MqttOptions {
    std::string url;             // mqtt://[USER@]HOST[:PORT] or mqtts://...; "" for none
    std::string password_file;   // the user's password, in a file only its owner reads
    std::string ca;              // mqtts://: the certificate authority the broker's is checked by
    // The base of every topic of the run; "" for glacio/ and the site's
    // name (the host's without one).
    std::string topic;
    std::string discovery_prefix = "homeassistant";  // "" for no discovery configs
    bool control = false;        // take control commands from the broker
    // How far back the rounds a broker missed are sent when it returns.
    std::int64_t backlog_ms = 3600 * 1000;
};

// run --modbus: the Modbus TCP server of the run, and its bounds.
struct ModbusOptions {
    std::string listen;         // [ADDR:]PORT; "" for none
    bool control = false;       // take the set-point and the commands from clients
    unsigned max_clients = 32;  // connections at once; the longest idle goes for a new one
    unsigned idle_s = 60;       // a client silent this long is closed
};
inline bool operator==(const ModbusOptions& a, const ModbusOptions& b) {
    return a.listen == b.listen && a.control == b.control && a.max_clients == b.max_clients &&
           a.idle_s == b.idle_s;
}
inline bool operator==(const MqttOptions& a, const MqttOptions& b) {
    return a.url == b.url && a.password_file == b.password_file && a.ca == b.ca &&
           a.topic == b.topic && a.discovery_prefix == b.discovery_prefix && a.control == b.control;
}

// What the site calls a reading ("analog_42[0]", as the record's reader
// names it) and what it is measured in. A reading is shown multiplied by
// `scale`, and `unit` is the unit of what is shown.
struct FieldLabel {
    std::string name;  // "" for none
    std::string unit;  // "" for none
    double scale = 1;
    std::string device_class = {};  // Home Assistant's ("temperature"); "" for none
};
inline bool operator==(const FieldLabel& a, const FieldLabel& b) {
    return a.name == b.name && a.unit == b.unit && a.scale == b.scale;
}
using FieldLabels = std::map<std::string, FieldLabel>;

// What `fields` says of reading `key` ("analog_42[0]"); null when nothing.
inline const FieldLabel* field_label(const FieldLabels& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

struct RunOptions {
    std::string plugin;
    std::string sim;  // the simulator program
    std::vector<LineOptions> lines;
    unsigned rounds = 0;  // per unit; 0: until interrupted
    unsigned interval_ms = 1000;
    unsigned timeout_ms = 500;
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    std::string capture;  // capture file of the line's traffic; "" for none
    bool overwrite = false;  // the capture may replace a capture that is there
    std::string log;  // file the output lines are appended to as well
    std::string history;  // history database the run is kept in; "" for none
    std::int64_t history_retain_ms = 0;  // what is older is pruned as the run goes; 0: kept
    std::string listen;   // [ADDR:]PORT of the HTTP server; "" for none
    std::string control_token_file;  // enables POST /api/control; "" for none
    MqttOptions mqtt;
    ModbusOptions modbus;
    // The configuration file the lines came from, read again on a reload;
    // "" when they came from the command line.
    std::string config;
    bool web_reload = false;  // POST /-/reload reloads the run
    std::string agentx;  // the AgentX master's socket of the SNMP subagent; "" for none
    std::string agentx_enterprise;  // the enterprise arc it serves under; "" for the default
    std::string web_config;  // TLS and passwords of the HTTP server; "" for none
    std::string site;     // names the run on the status page; "" for the host's name
    FieldLabels fields;   // the readings' names and units; empty for none
    std::string fields_file;  // --fields: where `fields` came from; "" for the configuration
};

}  // namespace tool
