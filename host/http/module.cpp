// glacio-sink-http.so: the server of run --listen, loaded by its plug
// (plug.cpp) when a run asks for it.
#include "host/common/paths.h"
#include "host/events/sink_module.h"
#include "host/http/metrics.h"
#include "host/http/server.h"
#include "host/http/web_config.h"

#include <unistd.h>

namespace tool {

namespace {

class HttpModule : public SinkModule {
public:
    // Where to serve and the control token, read once before anything starts.
    void prepare(RunContext& run) override {
        const RunOptions& o = run.options();
        http_.listen = parse_listen(o.listen);
        if (!o.control_token_file.empty()) http_.token = read_token_file(o.control_token_file);
        if (!o.web_config.empty()) http_.web = read_web_config(o.web_config);
    }

    // A sink that publishes a snapshot after every round, and the server
    // that reads those snapshots from threads of its own.
    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        http_.control_wait = run.control_wait();
        http_.targets = targets(run);
        if (o.web_reload) {
            const auto wait = http_.control_wait;
            http_.reload = [&run, wait] { return run.reload(wait); };
        }
        const std::string plugin_version = o.plugin == default_plugin() ? run.version() : "";
        char machine[256] = {};
        if (gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
        metrics_ = std::make_unique<MetricsSink>(
            RunInfo{run.version(), o.plugin, plugin_version, o.site, machine, o.fields},
            watched(run));
        metrics_->set_reload(run.last_reload().successful, run.last_reload().success_time);
        run.published_since(MetricsSink::kHistorySeconds,
                            [&](const UnitInfo& unit, double time, const unsigned char* record) {
                                metrics_->add_history(&unit, time, record);
                            });
        // Asked at each scrape: a sink made after this one is there once made.
        metrics_->set_figures([&run] { return run.figure_sources(); });
        run.add(*metrics_);
        server_ = std::make_unique<StatusServer>(*metrics_, http_);
        const int port = server_->start();
        const std::string host = http_.listen.host.find(':') != std::string::npos
                                     ? "[" + http_.listen.host + "]"
                                     : http_.listen.host;
        run.say(std::string("serving ") + (http_.web.tls() ? "https" : "http") + "://" + host +
                ":" + std::to_string(port) + "/ (metrics at /metrics, status at /api/status" +
                (http_.token ? ", control at /api/control" : "") +
                (o.web_reload ? ", reload at /-/reload" : "") + ")");
    }

    void reloaded(RunContext& run, std::string&) override {
        metrics_->set_site(run.options().site);
        metrics_->set_reload(run.last_reload().successful, run.last_reload().success_time);
        metrics_->set_units(watched(run));
        server_->set_targets(targets(run));
    }

private:
    static std::vector<WatchedUnit> watched(RunContext& run) {
        std::vector<WatchedUnit> w;
        for (const RunUnit& u : run.units()) w.push_back({u.info, u.baud});
        return w;
    }
    // The units that take commands over HTTP, each with its inbox.
    std::vector<ControlTarget> targets(RunContext& run) const {
        std::vector<ControlTarget> t;
        if (!http_.token) return t;
        for (const RunUnit& u : run.units()) t.push_back({u.info, run.inbox(*u.info)});
        return t;
    }

    HttpSettings http_;
    std::unique_ptr<MetricsSink> metrics_;
    std::unique_ptr<StatusServer> server_;
};

}  // namespace

}  // namespace tool

GLACIO_SINK_MODULE(tool::HttpModule)
