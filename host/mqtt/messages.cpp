#include "host/mqtt/messages.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "host/common/json_writer.h"
#include "host/options/shown_reading.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <json/value.h>

#include <cctype>
#include <iterator>

namespace tool {

namespace {

// A Home Assistant id: letters, digits, '_' and '-'; anything else becomes '_'.
std::string id_of(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    return out;
}

std::string bridge_id(const MqttTopics& t) { return id_of(t.prefix()) + "_bridge"; }
std::string unit_id(const MqttTopics& t, const UnitInfo& u) {
    return id_of(t.prefix() + "_" + u.label());
}

std::string device(const MqttTopics& t, const UnitInfo& u) {
    return JsonObject()
        .raw("identifiers", json_array({json_quote(unit_id(t, u))}))
        .text("name", "Glacio8000 " + u.label())
        .text("manufacturer", "VQZ")
        .text("model", "Glacio8000")
        .text("via_device", bridge_id(t))
        .str();
}

std::string availability(const MqttTopics& t, const UnitInfo& u) {
    return json_array({JsonObject().text("topic", t.availability(u)).str(),
                       JsonObject().text("topic", t.bridge_availability()).str()});
}

// A reading as JSON: without a scale, the float's shortest text as ever;
// with one, its value as shown, as the JSON writer prints a double.
std::string reading_json(const ShownReading& r) {
    if (!r.scaled) return json_float(r.sent);
    std::string out;
    append_shown_number(out, r, "null");
    return out;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 64)) out += c >= 0x20 && c < 0x7F ? c : '?';
    return text.size() > 64 ? out + "..." : out;
}

}  // namespace

std::string state_payload(const UnitInfo& unit, unsigned round,
                          std::chrono::system_clock::time_point time, const unsigned char* record,
                          const FieldLabels& fields) {
    const RecordReader reader(record);
    const ShownReadings shown(fields);
    JsonObject readings;
    for (const ShownReading& r : shown.readings(reader.readings()))
        readings.raw(r.key, reading_json(r));
    JsonObject alarms;
    const std::vector<bool> states = reader.alarm_states();
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        alarms.raw(glacio::kAlarmTable[i].key, JsonObject()
                                                   .text("label", alarm_label(glacio::kAlarmTable[i]))
                                                   .boolean("active", states[i])
                                                   .str());
    return JsonObject()
        .text("unit", unit.label())
        .integer("round", round)
        .text("time", iso_time(time))
        .raw("readings", readings.str())
        .raw("alarms", alarms.str())
        .str();
}

std::vector<MqttMessage> discovery_messages(const MqttTopics& t,
                                            const std::vector<const UnitInfo*>& units,
                                            const FieldLabels& fields) {
    std::vector<MqttMessage> out;
    if (t.discovery().empty()) return out;
    const std::string bridge = bridge_id(t);
    out.push_back({t.discovery() + "/binary_sensor/" + bridge + "/connectivity/config",
                   JsonObject()
                       .text("name", "Bridge " + t.prefix())
                       .text("unique_id", bridge + "_connectivity")
                       .text("state_topic", t.bridge_availability())
                       .text("payload_on", "online")
                       .text("payload_off", "offline")
                       .text("device_class", "connectivity")
                       .raw("device", JsonObject()
                                          .raw("identifiers", json_array({json_quote(bridge)}))
                                          .text("name", "glacio-host " + t.prefix())
                                          .text("manufacturer", "VQZ")
                                          .text("model", "glacio-host")
                                          .str())
                       .str()});
    for (const UnitInfo* u : units) {
        std::vector<MqttMessage> unit = unit_discovery_messages(t, *u, fields);
        out.insert(out.end(), std::make_move_iterator(unit.begin()), std::make_move_iterator(unit.end()));
    }
    return out;
}

std::vector<MqttMessage> unit_discovery_messages(const MqttTopics& t, const UnitInfo& u,
                                                 const FieldLabels& fields) {
    std::vector<MqttMessage> out;
    if (t.discovery().empty()) return out;
    const std::string node = unit_id(t, u);
    const ShownReadings shown(fields);
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ShownReading r = shown.label(i);
        const std::string key(r.key);
        // The object id stays the key's, so that naming a reading later
        // renames its entity rather than making another.
        const std::string object = id_of(key.substr(0, key.size() - 1));
        JsonObject config;
        config.text("name", r.title())
            .text("unique_id", node + "_" + object)
            .text("state_topic", t.state(u))
            .text("value_template", "{{ value_json.readings['" + key + "'] }}")
            .text("state_class", "measurement");
        if (!r.unit.empty()) config.text("unit_of_measurement", r.unit);
        config.raw("availability", availability(t, u))
            .text("availability_mode", "all")
            .raw("device", device(t, u));
        out.push_back({t.discovery() + "/sensor/" + node + "/" + object + "/config", config.str()});
    }
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
        const std::string key = row.key;
        const std::string object = id_of(key);
        out.push_back({t.discovery() + "/binary_sensor/" + node + "/" + object + "/config",
                       JsonObject()
                           .text("name", alarm_label(row))
                           .text("unique_id", node + "_" + object)
                           .text("state_topic", t.state(u))
                           .text("value_template", "{{ 'ON' if value_json.alarms['" + key +
                                                       "'].active else 'OFF' }}")
                           .text("device_class", "problem")
                           .raw("availability", availability(t, u))
                           .text("availability_mode", "all")
                           .raw("device", device(t, u))
                           .str()});
    }
    return out;
}

std::optional<MqttCommand> parse_command(const MqttTopics& t,
                                         const std::vector<const UnitInfo*>& units,
                                         const std::string& topic, const std::string& payload) {
    MqttCommand c;
    bool setpoint = false;
    for (std::size_t i = 0; i < units.size() && !c.unit; ++i) {
        if (topic == t.setpoint(*units[i])) {
            c.unit = i;
            setpoint = true;
        } else if (topic == t.command(*units[i])) {
            c.unit = i;
        }
    }
    if (!c.unit) {
        const std::string& p = t.prefix();
        if (topic.rfind(p + "/", 0) != 0) return std::nullopt;
        const bool ends_as_command = topic.size() > 8 && topic.compare(topic.size() - 8, 8, "/command") == 0;
        const bool ends_as_setpoint =
            topic.size() > 13 && topic.compare(topic.size() - 13, 13, "/set/setpoint") == 0;
        if (!ends_as_command && !ends_as_setpoint) return std::nullopt;
        c.error = "no unit " + shown(topic.substr(p.size() + 1, topic.rfind(ends_as_command ? "/command" : "/set/setpoint") - p.size() - 1)) + " in this run";
        return c;
    }
    std::string text = payload;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t lead = 0;
    while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
    text = text.substr(lead);
    bool digits = !text.empty() && text.size() <= 8;
    for (std::size_t i = 0; i < text.size() && digits; ++i)
        digits = std::isdigit(static_cast<unsigned char>(text[i])) || (i == 0 && text[i] == '-' && text.size() > 1);
    const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (setpoint) {
        if (!digits || value < -glacio::kSetpointMax || value > glacio::kSetpointMax) {
            c.error = "the set-point must be a whole number from -" +
                      std::to_string(glacio::kSetpointMax) + " to " +
                      std::to_string(glacio::kSetpointMax);
            return c;
        }
        for (const glacio::ControlCode& code : glacio::kControlCodes)
            if (code.action == glacio::ControlAction::Send && code.setpoint) c.request.code = code.code;
        c.request.value = static_cast<std::int16_t>(value);
        c.request.text = std::to_string(c.request.code) + ":" + std::to_string(value);
        return c;
    }
    const glacio::ControlCode* code =
        digits && value > 0 && value < 1000 ? glacio::find_control_code(static_cast<int>(value)) : nullptr;
    std::string codes;
    for (const glacio::ControlCode& k : glacio::kControlCodes)
        if (k.action == glacio::ControlAction::Send && !k.setpoint)
            codes += (codes.empty() ? "" : ", ") + std::to_string(k.code);
    if (code == nullptr || code->action != glacio::ControlAction::Send || code->setpoint) {
        c.error = "the command must be a control code that sends a command without a value (" +
                  codes + "; a set-point goes to set/setpoint)";
        return c;
    }
    c.request.code = code->code;
    c.request.text = std::to_string(code->code);
    return c;
}

std::string control_outcome(const ControlRequest& request, const ControlEvent& e) {
    JsonObject o;
    o.integer("code", request.code);
    const glacio::ControlCode* c = glacio::find_control_code(request.code);
    if (c != nullptr && c->setpoint) o.integer("value", request.value);
    o.boolean("sent", e.sent).boolean("answered", e.answered);
    if (e.have_status)
        o.integer("status", e.status)
            .text("status_text", control_result_row(control_result(e)).mqtt);
    o.boolean("carried_out", carried_out(e));
    o.integer("ms", e.ms);
    if (!e.why.empty()) o.text("why", e.why);
    return o.str();
}

std::string control_refusal(const std::string& topic, const std::string& payload,
                            const std::string& error) {
    return JsonObject()
        .text("topic", topic)
        .text("payload", shown(payload))
        .boolean("carried_out", false)
        .text("error", error)
        .str();
}

}  // namespace tool
