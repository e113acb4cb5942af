#include "host/mqtt/messages.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "host/common/json_writer.h"
#include "host/options/shown_reading.h"
#include "host/record/alarm_labels.h"
#include "host/record/json_text.h"
#include "host/record/reader.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

namespace tool {

namespace {

// A Home Assistant id: letters, digits, '_' and '-'; anything else becomes '_'.
std::string id_of(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    return out;
}

std::string bridge_id(const MqttTopics& t) { return id_of(t.base()) + "_bridge"; }
std::string unit_id(const MqttTopics& t, const UnitInfo& u) {
    return id_of(t.base() + "_" + u.label());
}

std::string origin(const DiscoveryInfo& info) {
    return JsonObject().text("name", "glacio-host").text("sw_version", info.version).str();
}

std::string device(const MqttTopics& t, const UnitInfo& u, const DiscoveryInfo& info) {
    JsonObject d;
    d.raw("identifiers", json_array({json_quote(unit_id(t, u))}))
        .text("name", "Glacio8000 " + u.label())
        .text("manufacturer", "VQZ")
        .text("model", "Glacio8000")
        .text("sw_version", info.version)
        .text("via_device", bridge_id(t));
    if (!info.configuration_url.empty()) d.text("configuration_url", info.configuration_url);
    return d.str();
}

std::string availability(const MqttTopics& t, const UnitInfo& u) {
    return json_array({JsonObject().text("topic", t.availability(u)).str(),
                       JsonObject().text("topic", t.bridge_availability()).str()});
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 64)) out += c >= 0x20 && c < 0x7F ? c : '?';
    return text.size() > 64 ? out + "..." : out;
}

// A reading the unit sent in tenths (`k` of them, reading_tenths()) as
// float_text() writes it: "23.5", "30", "-0". At most 21 characters.
char* write_tenths(char* p, long long k, float v) {
    if (k == 0) {
        if (std::signbit(v)) *p++ = '-';
        *p++ = '0';
        return p;
    }
    const unsigned long long u = static_cast<unsigned long long>(k < 0 ? -k : k);
    if (k < 0) *p++ = '-';
    p = std::to_chars(p, p + 20, u / 10).ptr;
    if (u % 10 != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + u % 10);
    }
    return p;
}

// Text appended to a string through a buffer on the stack, so that a state
// costs a few appends rather than one per piece.
class Chunks {
public:
    explicit Chunks(std::string& out) : out_(out) {}
    ~Chunks() { flush(); }
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;

    void put(std::string_view text) {
        if (text.size() > room()) {
            flush();
            if (text.size() > sizeof buf_) {
                out_.append(text.data(), text.size());
                return;
            }
        }
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    // At least `n` (< kSize) bytes from the point returned; the caller
    // moves the point with done().
    char* room_for(std::size_t n) {
        if (n > room()) flush();
        return p_;
    }
    void done(char* end) { p_ = end; }
    // The string itself, everything put before in it.
    std::string& out() {
        flush();
        return out_;
    }

private:
    std::size_t room() const { return static_cast<std::size_t>(buf_ + sizeof buf_ - p_); }
    void flush() {
        out_.append(buf_, static_cast<std::size_t>(p_ - buf_));
        p_ = buf_;
    }
    std::string& out_;
    char buf_[1024];
    char* p_ = buf_;
};

}  // namespace

struct StateWriter::Pieces {
    explicit Pieces(const FieldLabels& fields) : shown(fields) {
        for (std::size_t i = 0; i < kReadingCount; ++i) {
            keys[i] = (i == 0 ? "" : ",") + json_quote(shown.label(i).key) + ":";
            scaled[i] = shown.label(i).scaled;
        }
        for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
            const glacio::AlarmRow& row = glacio::kAlarmTable[i];
            const std::string head = (i == 0 ? "" : ",") + json_quote(row.key) +
                                     ":{\"label\":" + json_quote(alarm_label(row)) + ",\"active\":";
            alarms[i][0] = head + "false}";
            alarms[i][1] = head + "true}";
        }
    }
    const ShownReadings shown;
    std::array<std::string, kReadingCount> keys;  // ,"analog_42[0]":
    std::array<bool, kReadingCount> scaled{};     // its scale is not 1
    // ,"KEY":{"label":"...","active":false} and the same active
    std::array<std::array<std::string, 2>, glacio::kAlarmCount> alarms;
    IsoTimeWriter clock;
    // The alarms' text of the last state written, to its end, and which
    // were active: the same again until one changes.
    std::string alarm_text;
    std::uint32_t alarm_bits = 0;
};
static_assert(glacio::kAlarmCount <= 32, "the alarms' states fit in a word");

StateWriter::StateWriter(const FieldLabels& fields) : p_(std::make_unique<Pieces>(fields)) {}
StateWriter::~StateWriter() = default;

void StateWriter::write(std::string& out, const std::string& unit, unsigned round,
                        std::chrono::system_clock::time_point time, const unsigned char* record) {
    const RecordReader reader(record);
    out.clear();
    {
        Chunks c(out);
        c.put("{\"unit\":");
        c.put(unit);
        c.put(",\"round\":");
        char* p = c.room_for(16);
        c.done(std::to_chars(p, p + 16, round).ptr);
        c.put(",\"time\":\"");
        c.done(p_->clock.write(time, c.room_for(IsoTimeWriter::kRoom)));
        c.put("\",\"readings\":{");
        const Readings values = reader.readings();
        for (std::size_t i = 0; i < kReadingCount; ++i) {
            c.put(p_->keys[i]);
            // Without a scale, the float's shortest text as ever; with one,
            // its value as shown, as the JSON writer prints a double.
            long long k = 0;
            if (p_->scaled[i])
                append_shown_number(c.out(), p_->shown.reading(i, values[i]), "null");
            else if (reading_tenths(values[i], k))
                c.done(write_tenths(c.room_for(24), k, values[i]));
            else
                c.put(json_float(values[i]));
        }
        c.put("},\"alarms\":{");
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        if (reader.alarm(glacio::kAlarmTable[i])) bits |= std::uint32_t{1} << i;
    if (p_->alarm_text.empty() || bits != p_->alarm_bits) {
        p_->alarm_text.clear();
        for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
            p_->alarm_text += p_->alarms[i][(bits >> i) & 1];
        p_->alarm_text += "}}";
        p_->alarm_bits = bits;
    }
    out += p_->alarm_text;
}

std::string state_payload(const UnitInfo& unit, unsigned round,
                          std::chrono::system_clock::time_point time, const unsigned char* record,
                          const FieldLabels& fields) {
    StateWriter writer(fields);
    std::string out;
    writer.write(out, json_quote(unit.label()), round, time, record);
    return out;
}

std::optional<std::int64_t> state_time_ms(const std::string& payload) {
    // "time":"2026-12-18T17:20:01.123+01:00", as IsoTimeWriter writes it.
    const std::size_t at = payload.find("\"time\":\"");
    if (at == std::string::npos || payload.size() < at + 8 + 29) return std::nullopt;
    const char* p = payload.data() + at + 8;
    const auto number = [&](std::size_t from, std::size_t digits, int& out) {
        const auto r = std::from_chars(p + from, p + from + digits, out);
        return r.ec == std::errc() && r.ptr == p + from + digits;
    };
    std::tm tm{};
    int ms = 0, oh = 0, om = 0;
    if (!number(0, 4, tm.tm_year) || !number(5, 2, tm.tm_mon) || !number(8, 2, tm.tm_mday) ||
        !number(11, 2, tm.tm_hour) || !number(14, 2, tm.tm_min) || !number(17, 2, tm.tm_sec) ||
        !number(20, 3, ms) || !number(24, 2, oh) || !number(27, 2, om) || p[10] != 'T' ||
        (p[23] != '+' && p[23] != '-') || p[29] != '"')
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::int64_t utc = static_cast<std::int64_t>(timegm(&tm));
    const std::int64_t offset = (p[23] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    return (utc - offset) * 1000 + ms;
}

std::optional<MqttMessage> bridge_discovery(const MqttTopics& t, const DiscoveryInfo& info) {
    if (t.discovery().empty()) return std::nullopt;
    const std::string bridge = bridge_id(t);
    JsonObject d;
    d.raw("identifiers", json_array({json_quote(bridge)}))
        .text("name", "glacio-host " + t.base())
        .text("manufacturer", "VQZ")
        .text("model", "glacio-host")
        .text("sw_version", info.version);
    if (!info.configuration_url.empty()) d.text("configuration_url", info.configuration_url);
    return MqttMessage{t.discovery() + "/binary_sensor/" + bridge + "/connectivity/config",
                       JsonObject()
                           .text("name", "Bridge " + t.base())
                           .text("unique_id", bridge + "_connectivity")
                           .text("state_topic", t.bridge_availability())
                           .text("payload_on", "online")
                           .text("payload_off", "offline")
                           .text("device_class", "connectivity")
                           .raw("device", d.str())
                           .raw("origin", origin(info))
                           .str()};
}

std::vector<MqttMessage> discovery_messages(const MqttTopics& t,
                                            const std::vector<const UnitInfo*>& units,
                                            const DiscoveryInfo& info) {
    std::vector<MqttMessage> out;
    if (std::optional<MqttMessage> bridge = bridge_discovery(t, info)) out.push_back(*bridge);
    for (const UnitInfo* u : units) {
        std::vector<MqttMessage> unit = unit_discovery_messages(t, *u, info);
        out.insert(out.end(), std::make_move_iterator(unit.begin()), std::make_move_iterator(unit.end()));
    }
    return out;
}

std::vector<MqttMessage> unit_discovery_messages(const MqttTopics& t, const UnitInfo& u,
                                                 const DiscoveryInfo& info) {
    std::vector<MqttMessage> out;
    if (t.discovery().empty()) return out;
    const std::string node = unit_id(t, u);
    const std::string dev = device(t, u, info);
    const std::string avail = availability(t, u);
    const std::string from = origin(info);
    // Every config ends with the unit's availability, device and origin.
    const auto add = [&](const char* component, const std::string& object, JsonObject& config) {
        config.raw("availability", avail)
            .text("availability_mode", "all")
            .raw("device", dev)
            .raw("origin", from);
        out.push_back({t.discovery() + "/" + component + "/" + node + "/" + object + "/config",
                       config.str()});
    };
    const ShownReadings shown(info.fields);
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
        if (const FieldLabel* f = field_label(info.fields, key); f && !f->device_class.empty())
            config.text("device_class", f->device_class);
        add("sensor", object, config);
    }
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
        const std::string key = row.key;
        const std::string object = id_of(key);
        JsonObject config;
        config.text("name", alarm_label(row))
            .text("unique_id", node + "_" + object)
            .text("state_topic", t.state(u))
            .text("value_template",
                  "{{ 'ON' if value_json.alarms['" + key + "'].active else 'OFF' }}")
            .text("device_class", "problem")
            // The level (how urgent) and id of the alarm, as attributes.
            .text("json_attributes_topic", t.state(u))
            .text("json_attributes_template", "{{ {'level': " + std::to_string(row.level) +
                                                  ", 'alarm_id': '" + row.alarm_id +
                                                  "'} | tojson }}");
        add("binary_sensor", object, config);
    }
    if (!info.control) return out;
    for (const glacio::ControlCode& code : glacio::kControlCodes) {
        if (code.action != glacio::ControlAction::Send) continue;
        const std::string number = std::to_string(code.code);
        if (code.setpoint) {
            JsonObject config;
            config.text("name", "Set-point")
                .text("unique_id", node + "_setpoint")
                .text("command_topic", t.setpoint(u))
                .integer("min", -glacio::kSetpointMax)
                .integer("max", glacio::kSetpointMax)
                .integer("step", 1)
                .text("mode", "box");
            add("number", "setpoint", config);
        } else {
            JsonObject config;
            config.text("name", "Command " + number)
                .text("unique_id", node + "_command_" + number)
                .text("command_topic", t.command(u))
                .text("payload_press", number);
            add("button", "command_" + number, config);
        }
        JsonObject result;
        result.text("name", (code.setpoint ? "Set-point" : "Command " + number) + " result")
            .text("unique_id", node + "_control_" + number)
            .text("state_topic", t.control(u, code.code))
            .text("value_template", "{{ value_json.outcome }}")
            .text("json_attributes_topic", t.control(u, code.code));
        add("sensor", "control_" + number, result);
    }
    return out;
}

std::string origin_payload(const std::string& id, const std::string& host,
                           const std::string& version, const std::string& run) {
    return JsonObject()
        .text("id", id)
        .text("host", host)
        .text("version", version)
        .text("run", run)
        .str();
}

std::optional<Origin> parse_origin(const std::string& payload) {
    // Our own JSON of texts without escapes: "key":"value".
    const auto member = [&](const char* key) -> std::optional<std::string> {
        const std::string k = std::string("\"") + key + "\":\"";
        const std::size_t at = payload.find(k);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t end = payload.find('"', at + k.size());
        if (end == std::string::npos) return std::nullopt;
        return payload.substr(at + k.size(), end - at - k.size());
    };
    const std::optional<std::string> id = member("id"), run = member("run"), host = member("host");
    if (!id || !run) return std::nullopt;
    return Origin{*id, host.value_or(""), *run};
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
        const std::string& p = t.base();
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
    // The result's word as MQTT says it, else as the history does.
    const ControlResultRow& row = control_result_row(control_result(e));
    o.text("outcome", row.mqtt != nullptr ? row.mqtt : row.history);
    return o.str();
}

std::string control_refusal(const std::string& topic, const std::string& payload,
                            const std::string& error) {
    return JsonObject()
        .text("topic", topic)
        .text("payload", shown(payload))
        .boolean("carried_out", false)
        .text("error", error)
        .text("outcome", "refused")
        .str();
}

}  // namespace tool
