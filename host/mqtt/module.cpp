// glacio-sink-mqtt.so: the sink of run --mqtt and its client, loaded by its
// plug (plug.cpp) when a run asks for it.
#include "host/common/user_error.h"
#include "host/events/sink_module.h"
#include "host/mqtt/settings.h"
#include "host/mqtt/sink.h"

#include <utility>

namespace tool {

namespace {

class MqttModule : public SinkModule {
public:
    // Its commands share the units' inboxes with /api/control.
    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        try {
            MqttSettings settings = mqtt_settings(o.mqtt);
            settings.fields = o.fields;
            sink_ = std::make_unique<MqttSink>(std::move(settings), units(run), run.control_wait());
            run.say(sink_->start());
        } catch (const MqttError& e) {
            throw UserError(e.what());
        }
        run.add(*sink_);
    }

    void reloaded(RunContext& run, std::string&) override { sink_->set_units(units(run)); }

private:
    // Each unit with its inbox with --mqtt-control.
    static std::vector<MqttUnit> units(RunContext& run) {
        std::vector<MqttUnit> published;
        const bool control = run.options().mqtt.control;
        for (const RunUnit& u : run.units())
            published.push_back({u.info, control ? run.inbox(*u.info) : nullptr});
        return published;
    }

    std::unique_ptr<MqttSink> sink_;
};

}  // namespace

}  // namespace tool

GLACIO_SINK_MODULE(tool::MqttModule)
