// What run --mqtt publishes and takes, without a broker: the options as
// given, the state of a round, the discovery configs Home Assistant reads,
// the commands taken from the broker, and the "mqtt" member of a run's
// configuration.
#include "glacio8000/alarms.h"
#include "host/common/json_writer.h"
#include "host/mqtt/kept.h"
#include "host/mqtt/messages.h"
#include "host/mqtt/settings.h"
#include "host/options/config.h"
#include "host/options/shown_reading.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace tool {
namespace {

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    Json::Value v;
    std::string errors;
    if (!Json::parseFromStream(b, in, &v, &errors)) ADD_FAILURE() << "not JSON: " << text;
    return v;
}

TEST(BrokerUrl, Taken) {
    const struct {
        const char* text;
        bool tls;
        const char* user;
        const char* host;
        int port;
    } cases[] = {
        {"mqtt://127.0.0.1", false, "", "127.0.0.1", 1883},
        {"mqtt://glacio@broker.lan:1884", false, "glacio", "broker.lan", 1884},
        {"mqtts://glacio@broker.lan", true, "glacio", "broker.lan", 8883},
        {"mqtts://[::1]:8884", true, "", "::1", 8884},
        {"mqtt://host/", false, "", "host", 1883},
    };
    for (const auto& c : cases) {
        const BrokerUrl u = parse_broker_url(c.text);
        EXPECT_EQ(u.tls, c.tls) << c.text;
        EXPECT_EQ(u.user, c.user) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
    }
}

TEST(BrokerUrl, Refused) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"http://broker", "expected mqtt://"},
        {"broker:1883", "expected mqtt://"},
        {"mqtt://", "no host"},
        {"mqtt://glacio:hunter2@broker", "--mqtt-password-file"},
        {"mqtt://@broker", "empty user"},
        {"mqtt://broker:0", "1 to 65535"},
        {"mqtt://broker:65536", "1 to 65535"},
        {"mqtt://broker:", "no port"},
        {"mqtt://broker:12ab", "1 to 65535"},
        {"mqtt://bro ker", "no host name has"},
        {"mqtt://[::1", "']'"},
        {"mqtt://[::1]x", "':PORT'"},
    };
    for (const auto& c : cases) {
        try {
            parse_broker_url(c.text);
            ADD_FAILURE() << "taken: " << c.text;
        } catch (const MqttError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << c.text << ": " << what;
            EXPECT_EQ(what.find("hunter2"), std::string::npos) << "a password is never shown";
            EXPECT_EQ(what.find('\n'), std::string::npos);
        }
    }
}

TEST(TopicPrefix, WildcardsAndEmptyLevelsRefused) {
    EXPECT_NO_THROW(check_topic_prefix("glacio", "--mqtt-topic", false));
    EXPECT_NO_THROW(check_topic_prefix("site-1/hall.b", "--mqtt-topic", false));
    EXPECT_NO_THROW(check_topic_prefix("", "--mqtt-discovery-prefix", true));
    for (const char* bad : {"", "a/#", "a/+/b", "/a", "a/", "a//b", "a b", "a\nb"})
        EXPECT_THROW(check_topic_prefix(bad, "--mqtt-topic", false), MqttError) << bad;
    EXPECT_THROW(check_topic_prefix(std::string(65, 'a'), "--mqtt-topic", false), MqttError);
}

// A record whose first reading is 23.5 and whose first alarm is active.
std::array<unsigned char, glacio::kRecordSize> sample_record() {
    std::array<unsigned char, glacio::kRecordSize> r{};
    const float v = 23.5f;
    std::memcpy(r.data() + element_bytes(record_field("analog_42"), 0).begin, &v, sizeof v);
    const glacio::AlarmRow& first = glacio::kAlarmTable[0];
    r[first.offset] = static_cast<unsigned char>((r[first.offset] & ~first.mask) | first.value);
    return r;
}

TEST(State, ReadingsByNameAlarmsAsBooleansWithLabels) {
    const UnitInfo unit{1, "", "/dev/ttyUSB0"};
    const auto record = sample_record();
    const Json::Value v = parse(state_payload(unit, 7, std::chrono::system_clock::now(), record.data()));
    EXPECT_EQ(v["unit"].asString(), "1");
    EXPECT_EQ(v["round"].asInt(), 7);
    EXPECT_FALSE(v["time"].asString().empty());
    EXPECT_EQ(v["readings"]["analog_42[0]"].asDouble(), 23.5);
    EXPECT_EQ(v["readings"].size(), kReadingCount);
    ASSERT_EQ(v["alarms"].size(), glacio::kAlarmCount);
    const std::vector<bool> states = RecordReader(record.data()).alarm_states();
    EXPECT_TRUE(states[0]) << "the sample sets the first alarm";
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
        const Json::Value& a = v["alarms"][glacio::kAlarmTable[i].key];
        EXPECT_EQ(a["active"].asBool(), states[i]) << glacio::kAlarmTable[i].key;
        EXPECT_TRUE(a["active"].isBool());
        EXPECT_EQ(a["label"].asString(), kAlarmLabels[i].label);
    }
}

TEST(Discovery, EveryReadingAndAlarmOfEveryUnitGroupedByDevice) {
    const UnitInfo a{1, "", "/dev/ttyUSB0"}, b{2, "store", "/dev/ttyUSB0"};
    const MqttTopics topics("site/glacio", "homeassistant");
    const std::vector<MqttMessage> ms = discovery_messages(topics, {&a, &b}, {});
    ASSERT_EQ(ms.size(), 1 + 2 * (kReadingCount + glacio::kAlarmCount));
    std::set<std::string> ids, config_topics;
    std::string bridge;
    std::size_t sensors = 0, binary = 0;
    for (const MqttMessage& m : ms) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_TRUE(config_topics.insert(m.topic).second) << "twice: " << m.topic;
        const Json::Value v = parse(m.payload);
        EXPECT_TRUE(ids.insert(v["unique_id"].asString()).second) << m.payload;
        const bool is_bridge = v["device"]["via_device"].isNull();
        if (is_bridge) {
            bridge = v["device"]["identifiers"][0].asString();
            EXPECT_EQ(v["state_topic"].asString(), "site/glacio/bridge/availability");
            continue;
        }
        const bool of_a = v["state_topic"].asString() == "site/glacio/1/state";
        EXPECT_TRUE(of_a || v["state_topic"].asString() == "site/glacio/store/state") << m.payload;
        EXPECT_NE(v["value_template"].asString().find("value_json."), std::string::npos);
        ASSERT_EQ(v["availability"].size(), 2u) << m.payload;
        EXPECT_EQ(v["availability"][0]["topic"].asString(),
                  of_a ? "site/glacio/1/availability" : "site/glacio/store/availability");
        EXPECT_EQ(v["availability"][1]["topic"].asString(), "site/glacio/bridge/availability");
        EXPECT_EQ(v["availability_mode"].asString(), "all");
        EXPECT_EQ(v["device"]["identifiers"][0].asString(), of_a ? "site_glacio_1" : "site_glacio_store");
        EXPECT_EQ(v["device"]["via_device"].asString(), "site_glacio_bridge");
        if (m.topic.rfind("homeassistant/sensor/", 0) == 0) ++sensors;
        if (m.topic.rfind("homeassistant/binary_sensor/", 0) == 0) {
            ++binary;
            EXPECT_EQ(v["device_class"].asString(), "problem");
        }
        EXPECT_EQ(m.topic.substr(m.topic.size() - 7), "/config");
    }
    EXPECT_EQ(bridge, "site_glacio_bridge");
    EXPECT_EQ(sensors, 2 * kReadingCount);
    EXPECT_EQ(binary, 2 * glacio::kAlarmCount);

    EXPECT_TRUE(discovery_messages(MqttTopics("glacio", ""), {&a}, {}).empty())
        << "empty prefix: off";
}

// The site's fields: a named reading's sensor has its name and unit, and
// its state value is scaled as the discovery's unit says; the rest is as
// without fields, and so are the ids, so that naming a reading renames its
// entity.
TEST(Discovery, ReadingsNamedInTheirUnitsAndTheirStatesScaled) {
    const UnitInfo a{1, "", "/dev/ttyUSB0"};
    const MqttTopics topics("glacio", "homeassistant");
    const FieldLabels fields{{"analog_42[0]", {"return air", "\u00b0C", 1}},
                             {"analog_42[1]", {"", "bar", 0.1}},
                             {"analog_42[2]", {"humidity", "", 1}}};
    const std::vector<MqttMessage> plain = discovery_messages(topics, {&a}, {});
    const std::vector<MqttMessage> named = discovery_messages(topics, {&a}, {fields});
    ASSERT_EQ(named.size(), plain.size());
    std::map<std::string, Json::Value> by_topic;
    for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(named[i].topic, plain[i].topic);
        by_topic[named[i].topic] = parse(named[i].payload);
        const bool labelled = named[i].topic.find("/analog_42_0/") != std::string::npos ||
                              named[i].topic.find("/analog_42_1/") != std::string::npos ||
                              named[i].topic.find("/analog_42_2/") != std::string::npos;
        if (!labelled) {
            EXPECT_EQ(named[i].payload, plain[i].payload) << named[i].topic;
        }
    }
    const Json::Value& air = by_topic["homeassistant/sensor/glacio_1/analog_42_0/config"];
    EXPECT_EQ(air["name"].asString(), "return air");
    EXPECT_EQ(air["unit_of_measurement"].asString(), "\u00b0C");
    EXPECT_EQ(air["unique_id"].asString(), "glacio_1_analog_42_0");
    EXPECT_EQ(air["value_template"].asString(), "{{ value_json.readings['analog_42[0]'] }}");
    const Json::Value& pressure = by_topic["homeassistant/sensor/glacio_1/analog_42_1/config"];
    EXPECT_EQ(pressure["name"].asString(), "analog_42[1]") << "no name: the key";
    EXPECT_EQ(pressure["unit_of_measurement"].asString(), "bar");
    const Json::Value& humidity = by_topic["homeassistant/sensor/glacio_1/analog_42_2/config"];
    EXPECT_EQ(humidity["name"].asString(), "humidity");
    EXPECT_FALSE(humidity.isMember("unit_of_measurement"));
    EXPECT_FALSE(by_topic["homeassistant/sensor/glacio_1/analog_47_0/config"].isMember("unit_of_measurement"));

    // One unit's configs alone are those it has among all.
    const std::vector<MqttMessage> one = unit_discovery_messages(topics, a, {fields});
    ASSERT_EQ(one.size(), named.size() - 1);
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].payload, named[i + 1].payload);

    // The state: scaled where a scale is given, else the very same text.
    auto record = sample_record();
    const float values[] = {45.0f, 3.0f, std::nanf("")};
    const FieldLabels scaled{{"analog_42[0]", {"", "", 0.1}}, {"analog_42[1]", {"", "", 0.1}},
                             {"analog_42[2]", {"", "", 10}}, {"analog_47[0]", {"x", "y", 1}}};
    for (std::size_t i = 0; i < 3; ++i)
        std::memcpy(record.data() + element_bytes(record_field("analog_42"), i).begin, &values[i], sizeof(float));
    const auto t = std::chrono::system_clock::now();
    const std::string as_sent = state_payload(a, 3, t, record.data());
    const std::string shown = state_payload(a, 3, t, record.data(), scaled);
    const Json::Value v = parse(shown);
    EXPECT_EQ(v["readings"]["analog_42[0]"].asDouble(), 4.5);
    EXPECT_NE(shown.find("\"analog_42[1]\":0.3,"), std::string::npos) << "0.3, not 0.30000000000000004: " << shown;
    EXPECT_TRUE(v["readings"]["analog_42[2]"].isNull());
    const std::size_t from = as_sent.find("\"analog_47[0]\"");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(shown.substr(shown.find("\"analog_47[0]\"")), as_sent.substr(from))
        << "a name and a unit leave the state as sent";
}

TEST(Commands, FromTheBrokersTopics) {
    const UnitInfo a{1, "", ""}, b{2, "store", ""};
    const std::vector<const UnitInfo*> units{&a, &b};
    const MqttTopics topics("glacio", "homeassistant");
    const struct {
        const char* topic;
        const char* payload;
        int unit;  // -1: none named
        int code;  // 0: refused
        int value;
    } cases[] = {
        {"glacio/1/set/setpoint", "25", 0, 106, 25},
        {"glacio/store/set/setpoint", " -12\n", 1, 106, -12},
        {"glacio/store/command", "100", 1, 100, 0},
        {"glacio/1/command", "102", 0, 102, 0},
        {"glacio/1/set/setpoint", "3277", 0, 0, 0},
        {"glacio/1/set/setpoint", "2.5", 0, 0, 0},
        {"glacio/1/set/setpoint", "", 0, 0, 0},
        {"glacio/1/command", "106", 0, 0, 0},
        {"glacio/1/command", "101", 0, 0, 0},
        {"glacio/1/command", "on", 0, 0, 0},
        {"glacio/07/command", "100", -1, 0, 0},
    };
    for (const auto& c : cases) {
        const std::optional<MqttCommand> got = parse_command(topics, units, c.topic, c.payload);
        ASSERT_TRUE(got) << c.topic;
        if (c.unit < 0) EXPECT_FALSE(got->unit) << c.topic;
        else EXPECT_EQ(got->unit, static_cast<std::size_t>(c.unit)) << c.topic;
        if (c.code == 0) {
            EXPECT_FALSE(got->error.empty()) << c.topic << " " << c.payload;
            continue;
        }
        EXPECT_EQ(got->error, "") << c.topic << " " << c.payload;
        EXPECT_EQ(got->request.code, c.code);
        EXPECT_EQ(got->request.value, c.value);
    }
    for (const char* other : {"glacio/1/state", "glacio/1/control", "elsewhere/01/command", "homeassistant/status"})
        EXPECT_FALSE(parse_command(topics, units, other, "100")) << other;
}

TEST(Commands, OutcomeSaysWhetherItWasCarriedOut) {
    ControlRequest r;
    r.code = 106;
    r.value = 25;
    ControlEvent ok;
    ok.sent = ok.answered = ok.have_status = true;
    ok.status = 1;
    Json::Value v = parse(control_outcome(r, ok));
    EXPECT_TRUE(v["carried_out"].asBool());
    EXPECT_EQ(v["value"].asInt(), 25);
    EXPECT_EQ(v["status_text"].asString(), "ok");
    ControlEvent failed = ok;
    failed.status = 3;
    EXPECT_FALSE(parse(control_outcome(r, failed))["carried_out"].asBool());
    v = parse(control_refusal("glacio/1/command", std::string(200, 'x'), "no"));
    EXPECT_FALSE(v["carried_out"].asBool());
    EXPECT_LT(v["payload"].asString().size(), 80u) << "what came in is shown bounded";
}

// The state written from its pieces into a buffer used again: the text of
// every reading as float_text() gives it, the time read back as written.
TEST(State, WrittenAgainIntoItsBufferAsFloatTextHasIt) {
    const UnitInfo unit{3, "", ""};
    auto record = sample_record();
    const float values[] = {30.0f,   -0.5f,      0.0f, -0.0f,        1e8f,
                            0.0001f, 1234567.5f, 0.1f, std::nanf("")};
    for (std::size_t i = 0; i < std::size(values); ++i)
        std::memcpy(record.data() + element_bytes(record_field("analog_47"), i % 6).begin,
                    &values[i], sizeof(float));
    StateWriter writer;
    std::string out(5000, 'x');
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766074801123));
    for (const float v : values) {
        std::memcpy(record.data() + element_bytes(record_field("analog_47"), 0).begin, &v,
                    sizeof v);
        writer.write(out, "\"3\"", 9, t, record.data());
        EXPECT_EQ(out, state_payload(unit, 9, t, record.data())) << v;
        EXPECT_NE(out.find("\"analog_47[0]\":" + json_float(v) + ","), std::string::npos) << out;
    }
    EXPECT_EQ(state_time_ms(out), 1766074801123);
    EXPECT_FALSE(state_time_ms(R"({"time":"2026-12-18 17:20:01"})"));
    EXPECT_FALSE(state_time_ms("{}"));
}

// The state as it was first written, one JSON object at a time: what the
// writer's pieces, its buffer on the stack and its alarms kept from the
// last state must give byte for byte.
std::string state_by_objects(const std::string& label, unsigned round,
                             std::chrono::system_clock::time_point time,
                             const unsigned char* record, const FieldLabels& fields) {
    const RecordReader reader(record);
    const ShownReadings shown(fields);
    JsonObject readings;
    for (const ShownReading& r : shown.readings(reader.readings())) {
        std::string value;
        if (r.scaled)
            append_shown_number(value, r, "null");
        else
            value = json_float(r.sent);
        readings.raw(r.key, value);
    }
    JsonObject alarms;
    const std::vector<bool> states = reader.alarm_states();
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        alarms.raw(glacio::kAlarmTable[i].key,
                   JsonObject()
                       .text("label", alarm_label(glacio::kAlarmTable[i]))
                       .boolean("active", states[i])
                       .str());
    return JsonObject()
        .text("unit", label)
        .integer("round", round)
        .text("time", iso_time(time))
        .raw("readings", readings.str())
        .raw("alarms", alarms.str())
        .str();
}

// One writer for a run of records, as the connection's thread keeps it:
// random bytes (readings of any bit pattern, any alarms), each record again
// with only its alarms changed and with nothing changed, times across
// seconds, units whose label outgrows the writer's stack buffer.
TEST(State, OneWriterForManyRecordsWritesEachAsObjectsWould) {
    const FieldLabels scaled{{"analog_42[0]", {"", "", 0.1}},
                             {"analog_47[2]", {"p", "bar", 0.001}}};
    const struct {
        const char* what;
        std::string label;
        FieldLabels fields;
    } cases[] = {
        {"as sent", "1", {}},
        {"scaled", "hall \"north\"", scaled},
        {"a label longer than the buffer", std::string(3000, 'u'), scaled},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        StateWriter writer(c.fields);
        std::string out;
        auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766074801123));
        for (unsigned round = 1; round <= 600; ++round) {
            std::array<unsigned char, glacio::kRecordSize> record{};
            for (unsigned char& b : record) b = static_cast<unsigned char>(random());
            // A third of the records: the last one with one alarm flipped.
            const glacio::AlarmRow& row = glacio::kAlarmTable[random() % glacio::kAlarmCount];
            for (int again = 0; again < (round % 3 == 0 ? 2 : 1); ++again) {
                if (again == 1) record[row.offset] ^= row.mask;
                writer.write(out, json_quote(c.label), round, t, record.data());
                ASSERT_EQ(out, state_by_objects(c.label, round, t, record.data(), c.fields))
                    << c.what << ", round " << round << (again ? ", an alarm changed" : "");
                t += std::chrono::milliseconds(random() % 1500);
            }
        }
    }
}

// The last rounds of a unit: the oldest go once the room is full, and a
// round is found after the one sent last.
TEST(Kept, TheNewestRoundsInOrder) {
    RoundRing kept(40);
    const unsigned char record[glacio::kRecordSize] = {};
    EXPECT_EQ(kept.after(0), 0u);
    for (unsigned i = 1; i <= 100; ++i) kept.push(1000 + i, i, record);
    ASSERT_EQ(kept.size(), 40u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].number, 61 + i);
    EXPECT_EQ(kept.after(10), 0u) << "gone: from the oldest";
    EXPECT_EQ(kept[kept.after(70)].seq, 71u);
    EXPECT_EQ(kept.after(100), kept.size());
    kept.forget_before(1090);
    EXPECT_EQ(kept[0].number, 90u);
}

// With control, the set-point is a number, each command without a value a
// button and each command's last outcome a sensor; a reading has the device
// class its field gives, an alarm its level, the device the version and page.
TEST(Discovery, ControlEntitiesAndWhatTheFieldsAndTheRunSay) {
    const UnitInfo a{1, "", ""};
    const MqttTopics topics("glacio/hall", "homeassistant");
    DiscoveryInfo info;
    info.fields = {{"analog_42[0]", {"return air", "\u00b0C", 1, "temperature"}}};
    info.version = "9.8.7";
    info.configuration_url = "http://hall-1:9100/";
    EXPECT_EQ(unit_discovery_messages(topics, a, info).size(), kReadingCount + glacio::kAlarmCount)
        << "no control entities without control";
    info.control = true;
    std::map<std::string, Json::Value> by_topic;
    for (const MqttMessage& m : unit_discovery_messages(topics, a, info))
        by_topic[m.topic] = parse(m.payload);
    ASSERT_EQ(by_topic.size(), kReadingCount + glacio::kAlarmCount + 6);
    const Json::Value& setpoint = by_topic["homeassistant/number/glacio_hall_1/setpoint/config"];
    EXPECT_EQ(setpoint["command_topic"].asString(), "glacio/hall/1/set/setpoint");
    EXPECT_EQ(setpoint["min"].asInt(), -glacio::kSetpointMax);
    EXPECT_EQ(setpoint["max"].asInt(), glacio::kSetpointMax);
    EXPECT_EQ(setpoint["mode"].asString(), "box");
    for (const char* code : {"100", "102"}) {
        const Json::Value& button =
            by_topic[std::string("homeassistant/button/glacio_hall_1/command_") + code + "/config"];
        EXPECT_EQ(button["command_topic"].asString(), "glacio/hall/1/command");
        EXPECT_EQ(button["payload_press"].asString(), code);
    }
    for (const char* code : {"100", "102", "106"}) {
        const Json::Value& result =
            by_topic[std::string("homeassistant/sensor/glacio_hall_1/control_") + code + "/config"];
        EXPECT_EQ(result["state_topic"].asString(), std::string("glacio/hall/1/control/") + code);
        EXPECT_EQ(result["value_template"].asString(), "{{ value_json.outcome }}");
    }
    const Json::Value& air = by_topic["homeassistant/sensor/glacio_hall_1/analog_42_0/config"];
    EXPECT_EQ(air["device_class"].asString(), "temperature");
    EXPECT_EQ(air["device"]["sw_version"].asString(), "9.8.7");
    EXPECT_EQ(air["device"]["configuration_url"].asString(), "http://hall-1:9100/");
    EXPECT_FALSE(
        by_topic["homeassistant/sensor/glacio_hall_1/analog_42_1/config"].isMember("device_class"));
    const glacio::AlarmRow& row = glacio::kAlarmTable[0];
    const Json::Value& alarm =
        by_topic["homeassistant/binary_sensor/glacio_hall_1/" + std::string(row.key) + "/config"];
    EXPECT_NE(
        alarm["json_attributes_template"].asString().find("'level': " + std::to_string(row.level)),
        std::string::npos)
        << alarm["json_attributes_template"].asString();

    // The outcome's word for the sensor.
    ControlRequest r;
    r.code = 100;
    ControlEvent failed;
    failed.sent = failed.answered = failed.have_status = true;
    failed.status = 3;
    EXPECT_EQ(parse(control_outcome(r, failed))["outcome"].asString(), "failed");
    EXPECT_EQ(parse(control_refusal("t", "x", "no"))["outcome"].asString(), "refused");
}

// The default base names the site, or the host, as one level; the origin
// reads back.
TEST(TopicPrefix, DefaultNamesTheSiteOrTheHost) {
    EXPECT_EQ(default_topic("hall"), "glacio/hall");
    EXPECT_EQ(default_topic("Hall B/2 #1"), "glacio/Hall_B_2__1");
    EXPECT_EQ(
        default_topic(""), "glacio/" + [] {
            std::string level;
            for (const char c : host_name().substr(0, 32))
                level +=
                    std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'
                        ? c
                        : '_';
            return level;
        }());
    EXPECT_NO_THROW(
        check_topic_prefix(default_topic(std::string(100, '+')), "--mqtt-topic", false));
    EXPECT_EQ(origin_id(), origin_id());
    const std::optional<Origin> o =
        parse_origin(origin_payload(origin_id(), "hall-1", "1.0", "run-7"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->id, origin_id());
    EXPECT_EQ(o->host, "hall-1");
    EXPECT_EQ(o->run, "run-7");
    EXPECT_FALSE(parse_origin("online"));
}

class ConfigFile : public ::testing::Test {
protected:
    ~ConfigFile() override { std::remove(path_.c_str()); }
    const std::string& write(const std::string& text) {
        std::ofstream(path_) << text;
        return path_;
    }
    const std::string path_ = ::testing::TempDir() + "glacio_mqtt_config_" + std::to_string(getpid()) + ".json";
};

TEST_F(ConfigFile, MqttMemberRead) {
    ConfigExtras extras;
    read_run_config(write(R"({"lines": [{"units": [{"address": 1}]}],
        "mqtt": {"url": "mqtt://glacio@broker", "password_file": "pass", "topic": "site",
                 "discovery_prefix": "", "control": true}})"),
                    &extras);
    ASSERT_TRUE(extras.has_mqtt);
    const MqttOptions& m = extras.mqtt;
    EXPECT_EQ(m.url, "mqtt://glacio@broker");
    EXPECT_EQ(m.topic, "site");
    EXPECT_EQ(m.discovery_prefix, "");
    EXPECT_TRUE(m.control);
    EXPECT_EQ(m.password_file, (std::filesystem::path(::testing::TempDir()) / "pass").string())
        << "relative to the configuration";
    read_run_config(write(R"({"lines": [{"units": [{"address": 1}]}],
        "fields": {"analog_42[0]": {"unit": "°C", "device_class": "temperature"}}})"),
                    &extras);
    EXPECT_EQ(extras.fields["analog_42[0]"].device_class, "temperature");
    for (const char* bad :
         {R"("mqtt": {"topic": "x"})", R"("mqtt": {"url": "mqtt://b", "control": 1})",
          R"("mqtt": {"url": "mqtt://b", "port": 1})", R"("mqtt": "mqtt://b")",
          R"("mqtt": {"url": "mqtt://b", "topic": ""})",
          R"("fields": {"analog_42[0]": {"device_class": "Temperature"}})",
          R"("fields": {"analog_42[0]": {"device_class": 1}})"})
        EXPECT_THROW(read_run_config(write(std::string(R"({"lines": [{"units": [{"address": 1}]}], )") + bad + "}")),
                     ConfigError)
            << bad;
}

}  // namespace
}  // namespace tool
