// glacio-sink-mqtt.so: the sink of run --mqtt and its client, loaded by its
// plug (plug.cpp) when a run asks for it.
#include "host/common/user_error.h"
#include "host/events/sink_module.h"
#include "host/mqtt/settings.h"
#include "host/mqtt/sink.h"

#include <utility>

namespace tool {

namespace {

class MqttModule : public SinkModule, public FigureSource {
public:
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
        broker_ = o.mqtt.url;
        run.add_figures(*this);
    }

    std::vector<Figure> figures() const override {
        return {{"glacio_mqtt_connected",
                 Figure::Gauge,
                 "1 while the MQTT broker holds the run's connection, 0 while the run tries again.",
                 {},
                 sink_->connected() ? 1.0 : 0.0}};
    }
    std::string overview() const override {
        return std::string("MQTT: ") + (sink_->connected() ? "connected to " : "trying to reach ") +
               broker_;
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

    std::unique_ptr<MqttSink> sink_;
    std::string broker_;  // its URL, which names no password
};

}  // namespace

}  // namespace tool

GLACIO_SINK_MODULE(tool::MqttModule)
