// The lines and units of glacio-host run: from the command line (one line,
// one or more addresses) or from a configuration file (several lines).
//
//   {
//     "lines": [
//       {"port": "/dev/ttyUSB0", "baud": 19200, "parity": "none", "stop_bits": 1,
//        "rs485": false,
//        "units": [{"address": 1, "name": "hall", "settings": "hall.json", "interval": 1000},
//                  {"address": 2, "name": "store"}]},
//       {"port": "tcp://10.0.0.5:4001", "units": [{"address": 3}]},
//       {"scenario": "bench.json", "units": [{"address": 1}]}
//     ],
//     "mqtt": {"url": "mqtt://glacio@broker.lan", "password_file": "mqtt.pass",
//              "topic": "glacio", "discovery_prefix": "homeassistant", "control": false},
//     "modbus": {"listen": "0.0.0.0:1502", "control": false, "max_clients": 32,
//                "idle_timeout": 60},
//     "site": "north plant",
//     "history": "hall.db", "history_retain": "30d",
//     "fields": {"analog_42[0]": {"name": "return air", "unit": "°C"},
//                "analog_47[2]": {"name": "supply pressure", "unit": "bar", "scale": 0.1}}
//   }
//
// A "port" may be tcp://HOST:PORT or rfc2217://HOST:PORT: a line behind a
// serial device server. A line without "port" is a simulator started on a pseudo-terminal, with
// the line's "scenario" if it has one. File names are relative to the
// configuration file's folder. "mqtt" holds what --mqtt and its options
// give ("url", "password_file", "ca", "topic", "discovery_prefix",
// "control"), each taken unless the command line gives it too; so does
// "modbus" for --modbus ("listen", "control", "max_clients",
// "idle_timeout" in seconds), and a unit's "modbus_id" (1 to 247) is its
// Modbus unit id in place of its address. "site" names the run on the
// status page; "fields" names readings (fields_of()); "history" and
// "history_retain" are --history and --history-retain, each taken unless
// the command line gives it.
#pragma once

#include "host/common/user_error.h"
#include "host/options/options.h"

#include <json/value.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A configuration or a list that cannot be used; what() is one line.
class ConfigError : public UserError {
public:
    using UserError::UserError;
};

// A whole decimal number and nothing else; nullopt for anything else.
std::optional<long> parse_long(const std::string& text);

// "1,2,5": unit addresses, each 1 to 254, none twice.
std::vector<int> parse_address_list(const std::string& text);

// A unit name as a label: 1 to 32 letters, digits, '_', '-' or '.'.
bool valid_unit_name(const std::string& name);

// What the configuration gives besides its lines.
struct ConfigExtras {
    MqttOptions mqtt;
    bool has_mqtt = false;
    ModbusOptions modbus;
    bool has_modbus = false;
    std::string site;     // "" when not given
    FieldLabels fields;   // empty when not given
    std::string history;  // the history database, relative to the file's folder; "" when not given
    std::string history_retain;  // as given ("30d"); "" when not given
};

// The lines of the file at `path`, and what else it gives into `extras`
// (checked for its members and their types either way).
std::vector<LineOptions> read_run_config(const std::string& path, ConfigExtras* extras = nullptr);

// Reading keys ("analog_42[0]") to labels: each member an object with
// "name" (1 to 64 characters of UTF-8, no control characters), "unit" (1 to
// 16 of them) and "scale" (a finite number but 0), each optional. A key
// that is not a reading's name (reading_name()) is refused. `member` names
// the object in errors.
FieldLabels fields_of(const Json::Value& v, const std::string& path, const std::string& member);

// --fields FILE: a file holding what the configuration's "fields" holds,
// or a run configuration, whose "fields" it takes.
FieldLabels read_fields_file(const std::string& path);

// The files and ports of the configuration at `path` (as read_run_config()
// gave `lines`), looked at before anything is started: a port listed on two
// lines (told by what it is, not by its name), a settings file or scenario
// that cannot be read. Throws ConfigError naming the member:
//   "hall.json: lines[0].units[1].settings: store.json: cannot open: No such file or directory"
void check_config_files(const std::string& path, const std::vector<LineOptions>& lines);

// Puts `control` ([UNIT:]CODE[:VALUE]) with the unit it names: with one
// unit in the run, UNIT may be left out; with several it is required (an
// address or a name). With one unit, a prefix that names it is taken for
// UNIT when what follows is a command (its address may be a code: 106:25).
// Returns an error text, empty on success.
std::string assign_control(std::vector<LineOptions>& lines, const std::string& control);

}  // namespace tool
