// run --mqtt: every unit published to an MQTT broker.
#include "host/mqtt/plug.h"

#include "host/common/installed_docs.h"
#include "host/common/user_error.h"
#include "host/mqtt/settings.h"
#include "host/mqtt/sink.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace tool {

namespace {

class MqttPlug : public SinkPlug {
public:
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

    // Its commands share the units' inboxes with /api/control.
    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        try {
            MqttSettings settings = mqtt_settings(o.mqtt, o.site);
            settings.fields = o.fields;
            settings.version = run.version();
            settings.configuration_url = page(o);
            sink_ = std::make_unique<MqttSink>(std::move(settings), units(run), run.control_wait(),
                                               run.kept_reader());
            run.say(sink_->start());
        } catch (const MqttError& e) {
            throw UserError(e.what());
        }
        run.add(*sink_);
    }

    void reloaded(RunContext& run, std::string&) override { sink_->set_units(units(run)); }

private:
    // The status page's address, where --listen serves one: its host as
    // given, or this machine's name for all of them.
    static std::string page(const RunOptions& o) {
        if (o.listen.empty()) return {};
        const std::size_t colon = o.listen.rfind(':');
        // A bare port listens on 127.0.0.1.
        std::string host = colon == std::string::npos ? "127.0.0.1" : o.listen.substr(0, colon);
        const std::string port = colon == std::string::npos ? o.listen : o.listen.substr(colon + 1);
        if (host.empty() || host == "0.0.0.0" || host == "[::]") host = host_name();
        return (o.web_config.empty() ? "http://" : "https://") + host + ":" + port + "/";
    }

    // Each unit with its inbox with --mqtt-control.
    static std::vector<MqttUnit> units(RunContext& run) {
        std::vector<MqttUnit> published;
        const bool control = run.options().mqtt.control;
        for (const RunUnit& u : run.units())
            published.push_back({u.info, control ? run.inbox(*u.info) : nullptr});
        return published;
    }

    std::optional<std::string> url_, password_file_, ca_, topic_, discovery_;
    std::optional<int> backlog_;
    bool control_ = false;
    std::unique_ptr<MqttSink> sink_;
};

}  // namespace

std::unique_ptr<SinkPlug> mqtt_plug() { return std::make_unique<MqttPlug>(); }

}  // namespace tool
