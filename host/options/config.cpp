#include "host/options/config.h"

#include "glacio8000/protocol.h"
#include "host/input/address_list.h"
#include "host/common/text.h"
#include "host/input/bounded_input.h"
#include "host/input/json_input.h"
#include "host/input/run_files.h"
#include "host/record/reader.h"
#include "host/wire/serial.h"
#include "host/wire/tcp_line.h"

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>

namespace tool {

namespace {

// CODE or CODE:VALUE, for the codes that send a request to the unit. Only
// the set-point command takes (and needs) a value, whose tenths must fit a
// signed 16-bit word. Returns an error text, empty when `out` is filled.
std::string parse_control(const std::string& given, const std::string& text, ControlRequest& out) {
    const std::string shown = tool::shown(given);
    const std::size_t colon = text.find(':');
    const std::string code_text = text.substr(0, colon);
    const std::optional<long> code = parse_long(code_text);
    const glacio::ControlCode* c =
        code && *code >= std::numeric_limits<int>::min() && *code <= std::numeric_limits<int>::max()
            ? glacio::find_control_code(static_cast<int>(*code))
            : nullptr;
    if (c == nullptr || c->action != glacio::ControlAction::Send)
        return "--control " + shown + ": the code must be one that sends a command (100, 102, 106)";
    out.code = c->code;
    out.text = given;
    if (!c->setpoint) {
        if (colon != std::string::npos)
            return "--control " + shown + ": code " + code_text + " takes no value";
        return {};
    }
    if (colon == std::string::npos)
        return "--control " + shown + ": code " + code_text + " needs a value (CODE:VALUE)";
    const std::optional<long> value = parse_long(text.substr(colon + 1));
    if (!value || *value < -glacio::kSetpointMax || *value > glacio::kSetpointMax)
        return "--control " + shown + ": the set-point must be a whole number from -" +
               std::to_string(glacio::kSetpointMax) + " to " +
               std::to_string(glacio::kSetpointMax) + " (it travels in tenths)";
    out.value = static_cast<std::int16_t>(*value);
    return {};
}

[[noreturn]] void bad(const std::string& path, const std::string& member, const std::string& what) {
    throw ConfigError(path + ": " + member + ": " + what);
}

// The members of `m` are only those `allowed`; one that is not is named as
// messages quote a user's text, after the path of `m` (".NAME" at the top).
// `file` is the document's top level.
void only_members(const input::JsonMember& file, const input::JsonMember& m,
                  std::initializer_list<const char*> allowed) {
    for (const std::string& name : m.member_names()) {
        bool known = false;
        for (const char* a : allowed) known = known || name == a;
        if (!known) file.fail(m.path() + "." + tool::shown(name) + ": unknown member");
    }
}

long whole(const input::JsonMember& m, long min, long max) {
    const std::optional<long long> v = m.whole_number(min, max);
    if (!v)
        m.fail("expected a whole number from " + std::to_string(min) + " to " +
               std::to_string(max));
    return static_cast<long>(*v);
}

std::string text(const input::JsonMember& m) {
    const std::optional<std::string> v = m.string();
    if (!v || v->empty()) m.fail("expected a non-empty text");
    return *v;
}

bool flag(const input::JsonMember& m) {
    const std::optional<bool> v = m.flag();
    if (!v) m.fail("expected true or false");
    return *v;
}

}  // namespace

std::optional<long> parse_long(const std::string& text) {
    // strtol would skip leading blanks.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

std::vector<int> parse_address_list(const std::string& text) {
    try {
        return input::parse_address_list(text, "--address");
    } catch (const input::InputError& e) {
        throw ConfigError(e.what());
    }
}

bool valid_unit_name(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

namespace {

// A file name of the configuration at `path`, relative to its folder.
std::string beside(const std::string& path, const std::string& name) {
    const std::filesystem::path p(name);
    return p.is_absolute() ? name : (std::filesystem::path(path).parent_path() / p).string();
}

// The "mqtt" member: texts (the topic prefixes may be empty, the files are
// relative to the configuration's folder) and the control switch.
template <typename Relative>
MqttOptions mqtt_member(const input::JsonMember& file, const input::JsonMember& m,
                        const Relative& relative) {
    if (!m.value().isObject()) m.fail("expected an object");
    only_members(file, m, {"url", "password_file", "ca", "topic", "discovery_prefix", "control"});
    MqttOptions o;
    if (m["url"].given()) o.url = text(m["url"]);
    if (m["password_file"].given()) o.password_file = relative(text(m["password_file"]));
    if (m["ca"].given()) o.ca = relative(text(m["ca"]));
    for (const char* name : {"topic", "discovery_prefix"}) {
        if (!m[name].given()) continue;
        const std::optional<std::string> v = m[name].string();
        if (!v) m[name].fail("expected a text");
        if (std::string(name) == "topic" && v->empty())
            m[name].fail("empty: leave it out for the default, glacio/ and the site's name");
        (std::string(name) == "topic" ? o.topic : o.discovery_prefix) = *v;
    }
    if (m["control"].given()) o.control = flag(m["control"]);
    if (o.url.empty()) m["url"].fail("expected the broker's URL");
    return o;
}

// The "modbus" member: where to listen, the control switch and the bounds.
ModbusOptions modbus_member(const input::JsonMember& file, const input::JsonMember& m) {
    if (!m.value().isObject()) m.fail("expected an object");
    only_members(file, m, {"listen", "control", "max_clients", "idle_timeout"});
    ModbusOptions o;
    if (!m["listen"].given()) m["listen"].fail("expected [ADDR:]PORT to listen at");
    o.listen = text(m["listen"]);
    if (m["control"].given()) o.control = flag(m["control"]);
    if (m["max_clients"].given())
        o.max_clients = static_cast<unsigned>(whole(m["max_clients"], 1, 1000));
    if (m["idle_timeout"].given())
        o.idle_s = static_cast<unsigned>(whole(m["idle_timeout"], 1, 86400));
    return o;
}

// The lines of a configuration whose top level is `file`; refusals are
// InputErrors.
std::vector<LineOptions> read_lines(const input::JsonMember& file, const std::string& path,
                                    MqttOptions* mqtt, ModbusOptions* modbus) {
    const auto relative = [&path](const std::string& name) { return beside(path, name); };
    only_members(file, file,
                 {"lines", "mqtt", "modbus", "site", "fields", "history", "history_retain"});
    if (file["mqtt"].given()) {
        const MqttOptions m = mqtt_member(file, file["mqtt"], relative);
        if (mqtt != nullptr) *mqtt = m;
    }
    if (file["modbus"].given()) {
        const ModbusOptions m = modbus_member(file, file["modbus"]);
        if (modbus != nullptr) *modbus = m;
    }
    const input::JsonMember lines = file["lines"];
    if (!lines.value().isArray() || lines.size() == 0) lines.fail("expected a non-empty array");
    std::vector<LineOptions> out;
    std::set<std::string> names;
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const input::JsonMember l = lines[i];
        if (!l.value().isObject()) l.fail("expected an object");
        only_members(file, l, {"port", "baud", "parity", "stop_bits", "rs485", "scenario", "units"});
        LineOptions line;
        if (l["port"].given()) {
            line.port = text(l["port"]);
            if (wire::is_remote(*line.port)) {
                try {
                    wire::parse_remote(*line.port);
                } catch (const wire::SerialError& e) {
                    l["port"].fail(e.what());
                }
            }
        }
        if (l["parity"].given()) {
            const std::optional<std::string> p = l["parity"].string();
            if (!p || !wire::parse_parity(*p, line.parity))
                l["parity"].fail("expected \"none\", \"even\" or \"odd\"");
        }
        if (l["stop_bits"].given()) line.stop_bits = static_cast<int>(whole(l["stop_bits"], 1, 2));
        if (l["rs485"].given()) {
            line.rs485 = flag(l["rs485"]);
            if (line.rs485 && (!line.port || wire::is_remote(*line.port)))
                l["rs485"].fail("only for a local serial port");
        }
        if (l["baud"].given()) {
            line.baud = static_cast<int>(whole(l["baud"], 50, 4000000));
            if (!wire::is_supported_baud(*line.baud))
                l["baud"].fail("not a line speed the serial line can set");
        }
        if (l["scenario"].given()) {
            if (line.port) l["scenario"].fail("only for a line without a port");
            line.scenario = relative(text(l["scenario"]));
        }
        const input::JsonMember units = l["units"];
        if (!units.value().isArray() || units.size() == 0) units.fail("expected a non-empty array");
        std::set<int> addresses;
        for (Json::ArrayIndex j = 0; j < units.size(); ++j) {
            const input::JsonMember u = units[j];
            if (!u.value().isObject()) u.fail("expected an object");
            only_members(file, u, {"address", "name", "settings", "interval", "modbus_id"});
            UnitOptions unit;
            unit.address = static_cast<int>(whole(u["address"], 1, 254));
            if (!addresses.insert(unit.address).second)
                u["address"].fail("two units on one line with address " +
                                  std::to_string(unit.address));
            if (u["name"].given()) {
                unit.name = text(u["name"]);
                if (!valid_unit_name(unit.name))
                    u["name"].fail("1 to 32 letters, digits, '_', '-' or '.'");
                if (!names.insert(unit.name).second) u["name"].fail("two units named " + unit.name);
            }
            if (u["settings"].given()) unit.settings = relative(text(u["settings"]));
            if (u["interval"].given())
                unit.interval_ms = static_cast<unsigned>(whole(u["interval"], 0, 86400000));
            if (u["modbus_id"].given())
                unit.modbus_id = static_cast<int>(whole(u["modbus_id"], 1, 247));
            line.units.push_back(unit);
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

namespace {

// A name or a unit as the page, the labels and the plot show it.
std::string label_text(const Json::Value& v, const std::string& path, const std::string& member,
                       std::size_t max) {
    if (!v.isString() || v.asString().empty()) bad(path, member, "expected a non-empty text");
    const std::string t = v.asString();
    std::size_t chars = 0;
    for (const char c : t) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            bad(path, member, "a control character; expected one line of text");
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++chars;
    }
    if (!valid_utf8(t)) bad(path, member, "not UTF-8");
    if (chars > max) bad(path, member, "longer than " + std::to_string(max) + " characters");
    return t;
}

}  // namespace

FieldLabels fields_of(const Json::Value& v, const std::string& path, const std::string& member) {
    std::vector<std::string> readings;
    for (std::size_t i = 0; i < kReadingCount; ++i) readings.push_back(reading_name(i));
    if (!v.isObject()) bad(path, member, "expected an object of readings (\"analog_42[0]\": {...})");
    FieldLabels out;
    for (const std::string& key : v.getMemberNames()) {
        const std::string where = member + "." + tool::shown(key);
        if (std::find(readings.begin(), readings.end(), key) == readings.end())
            bad(path, where, "not a reading (" + readings.front() + " to " + readings.back() + ")");
        const Json::Value& f = v[key];
        if (!f.isObject())
            bad(path, where,
                "expected an object with \"name\", \"unit\", \"scale\" or \"device_class\"");
        for (const std::string& name : f.getMemberNames())
            if (name != "name" && name != "unit" && name != "scale" && name != "device_class")
                bad(path, where + "." + tool::shown(name), "unknown member");
        FieldLabel l;
        if (f.isMember("name")) l.name = label_text(f["name"], path, where + ".name", 64);
        if (f.isMember("unit")) l.unit = label_text(f["unit"], path, where + ".unit", 16);
        if (f.isMember("scale")) {
            const Json::Value& s = f["scale"];
            if (!s.isNumeric() || !std::isfinite(s.asDouble()) || s.asDouble() == 0)
                bad(path, where + ".scale", "expected a number other than 0");
            l.scale = s.asDouble();
        }
        if (f.isMember("device_class")) {
            const Json::Value& d = f["device_class"];
            const std::string text = d.isString() ? d.asString() : std::string();
            if (text.empty() || text.size() > 32 ||
                !std::all_of(text.begin(), text.end(),
                             [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
                bad(path, where + ".device_class",
                    "expected a Home Assistant device class: lower-case letters and '_' "
                    "(\"temperature\", \"pressure\")");
            l.device_class = text;
        }
        out[key] = l;
    }
    return out;
}

FieldLabels read_fields_file(const std::string& path) {
    Json::Value root;
    try {
        root = input::read_json_object_file(path, "a fields file");
    } catch (const input::InputError& e) {
        throw ConfigError(e.what());
    }
    if (root.isObject() && root.isMember("lines"))
        return root.isMember("fields") ? fields_of(root["fields"], path, "fields") : FieldLabels{};
    return fields_of(root, path, "(top)");
}

std::vector<LineOptions> read_run_config(const std::string& path, ConfigExtras* extras) {
    Json::Value root;
    std::vector<LineOptions> lines;
    MqttOptions mqtt;
    ModbusOptions modbus;
    try {
        root = input::read_json_object_file(path, "a run configuration");
        lines = read_lines(input::JsonMember(root, path), path, &mqtt, &modbus);
    } catch (const input::InputError& e) {
        throw ConfigError(e.what());
    }
    ConfigExtras found;
    found.has_mqtt = root.isMember("mqtt");
    found.mqtt = mqtt;
    found.has_modbus = root.isMember("modbus");
    found.modbus = modbus;
    if (root.isMember("site")) found.site = label_text(root["site"], path, "site", 64);
    if (root.isMember("fields")) found.fields = fields_of(root["fields"], path, "fields");
    try {
        const input::JsonMember file(root, path);
        if (file["history"].given()) found.history = beside(path, text(file["history"]));
        if (file["history_retain"].given()) found.history_retain = text(file["history_retain"]);
    } catch (const input::InputError& e) {
        throw ConfigError(e.what());
    }
    if (extras != nullptr) *extras = std::move(found);
    return lines;
}

void check_config_files(const std::string& path, const std::vector<LineOptions>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string where = "lines[" + std::to_string(i) + "]";
        const LineOptions& line = lines[i];
        if (line.port)
            for (std::size_t k = 0; k < i; ++k)
                if (lines[k].port && input::same_file(*lines[k].port, *line.port))
                    bad(path, where + ".port",
                        *line.port + " is the port of lines[" + std::to_string(k) +
                            "] too; list a port once, with all the units on it");
        try {
            if (!line.scenario.empty()) input::read_regular_file(line.scenario);
        } catch (const input::InputError& e) {
            bad(path, where + ".scenario", e.what());
        }
        for (std::size_t j = 0; j < line.units.size(); ++j) {
            if (line.units[j].settings.empty()) continue;
            try {
                input::read_json_object_file(line.units[j].settings, "settings");
            } catch (const input::InputError& e) {
                bad(path, where + ".units[" + std::to_string(j) + "].settings", e.what());
            }
        }
    }
}

std::string assign_control(std::vector<LineOptions>& lines, const std::string& control) {
    std::size_t count = 0;
    for (const LineOptions& l : lines) count += l.units.size();
    UnitOptions* unit = count == 1 ? &lines[0].units[0] : nullptr;
    const std::string shown = tool::shown(control);
    std::string rest = control;
    if (count == 1) {
        // UNIT: may be given for the one unit too; as the address of a unit
        // can be a code (106:25), the prefix is the unit only where what
        // follows it is a command.
        const std::size_t colon = control.find(':');
        const std::string which = control.substr(0, colon);
        const std::optional<long> address = parse_long(which);
        if (colon != std::string::npos &&
            (unit->name == which || (address && unit->name.empty() && unit->address == *address))) {
            ControlRequest c, whole;
            const std::string error = parse_control(control, control.substr(colon + 1), c);
            if (error.empty() || !parse_control(control, control, whole).empty()) {
                if (!error.empty()) return error;
                unit->controls.push_back(c);
                return {};
            }
        }
    } else {
        const std::size_t colon = control.find(':');
        if (colon == std::string::npos)
            return "--control " + shown +
                   ": with several units, name the unit first (UNIT:CODE[:VALUE])";
        const std::string which = control.substr(0, colon);
        rest = control.substr(colon + 1);
        const std::optional<long> address = parse_long(which);
        std::size_t matches = 0;
        for (LineOptions& l : lines)
            for (UnitOptions& u : l.units)
                if (u.name == which || (address && u.name.empty() && u.address == *address)) {
                    unit = &u;
                    ++matches;
                }
        if (matches == 0)
            return "--control " + shown + ": no unit " + tool::shown(which) +
                   " (with several units, name the unit first: UNIT:CODE[:VALUE])";
        if (matches > 1)
            return "--control " + shown + ": unit " + tool::shown(which) +
                   " is on more than one line; name the units in the configuration";
    }
    ControlRequest c;
    const std::string error = parse_control(control, rest, c);
    if (!error.empty()) return error;
    unit->controls.push_back(c);
    return {};
}

}  // namespace tool
