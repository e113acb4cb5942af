// run --mqtt: every unit published to an MQTT broker. The options are
// checked here; the sink and its client are in the module (module.cpp).
#include "host/mqtt/plug.h"

#include "host/common/installed_docs.h"
#include "host/common/user_error.h"
#include "host/events/sink_module.h"
#include "host/mqtt/settings.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace tool {

namespace {

class MqttPlug : public ModulePlug {
public:
    MqttPlug() : ModulePlug({"--mqtt", "glacio-sink-mqtt.so", "glacio-host-mqtt"}) {}

    void declare(CLI::App& run, RunOptions&) override {
        run.add_option("--mqtt", url_,
                       "publish every unit to this MQTT broker: mqtt://[USER@]HOST[:PORT], or\n"
                       "mqtts://... over TLS (see " +
                           guide("mqtt.md") + ")");
        run.add_option("--mqtt-password-file", password_file_,
                       "the broker user's password, in a file only its owner can read");
        run.add_option("--mqtt-ca", ca_,
                       "mqtts://: the CA certificate the broker's is checked against\n"
                       "(default: the system's certificates)");
        run.add_option("--mqtt-topic", topic_,
                       "the base of every topic published (default: glacio/ and the site's\n"
                       "name, else the host's)");
        run.add_option("--mqtt-discovery-prefix", discovery_,
                       "where Home Assistant discovery configs go; empty for none")
            ->default_str("homeassistant");
        run.add_option("--mqtt-backlog", backlog_,
                       "minutes of rounds the broker missed, sent on telemetry when it is back\n"
                       "(default 60; from --history when it is on, else from memory)")
            ->check(CLI::Range(0, 7 * 24 * 60));
        run.add_flag("--mqtt-control", control_,
                     "take control commands from PREFIX/UNIT/set/setpoint and PREFIX/UNIT/command\n"
                     "(the broker's ACL decides who may send them)");
    }

    bool wanted(const RunOptions& o) const override { return !o.mqtt.url.empty(); }

    // The options of the command line over those of the configuration.
    std::string take(RunOptions& o) override {
        MqttOptions& m = o.mqtt;
        if (url_) m.url = *url_;
        if (password_file_) m.password_file = *password_file_;
        if (ca_) m.ca = *ca_;
        if (topic_) m.topic = *topic_;
        if (backlog_) m.backlog_ms = std::int64_t{*backlog_} * 60 * 1000;
        if (discovery_) m.discovery_prefix = *discovery_;
        if (control_) m.control = true;
        if (m.url.empty()) {
            const std::pair<bool, const char*> given[] = {
                {password_file_.has_value(), "--mqtt-password-file"},
                {ca_.has_value(), "--mqtt-ca"},
                {topic_.has_value(), "--mqtt-topic"},
                {backlog_.has_value(), "--mqtt-backlog"},
                {discovery_.has_value(), "--mqtt-discovery-prefix"},
                {control_, "--mqtt-control"}};
            for (const auto& [yes, name] : given)
                if (yes)
                    return std::string(name) +
                           ": only with --mqtt (or \"mqtt\" in the configuration)";
            return {};
        }
        if (topic_ && topic_->empty())
            return "--mqtt-topic: empty; leave it out for the default, glacio/ and the site's name";
        try {
            parse_broker_url(m.url);
            check_topic_prefix(m.topic.empty() ? default_topic(o.site) : m.topic, "--mqtt-topic",
                               false);
            check_topic_prefix(m.discovery_prefix, "--mqtt-discovery-prefix", true);
        } catch (const MqttError& e) {
            return e.what();
        }
        return {};
    }

    // Topics and control commands name a unit by its label alone.
    void check(const RunOptions&, const std::vector<LineOptions>& lines) const override {
        refuse_label_on_two_units(lines, "--mqtt");
    }

private:
    std::optional<std::string> url_, password_file_, ca_, topic_, discovery_;
    std::optional<int> backlog_;
    bool control_ = false;
};

}  // namespace

std::unique_ptr<SinkPlug> mqtt_plug() { return std::make_unique<MqttPlug>(); }

}  // namespace tool
