// glacio-sink-snmp.so: the SNMP sink of run --agentx and its subagent,
// loaded by its plug (plug.cpp) when a run asks for it.
#include "host/common/user_error.h"
#include "host/events/sink_module.h"
#include "host/snmp/agent.h"
#include "host/snmp/sink.h"
#include "host/snmp/tree.h"

namespace tool {

namespace {

class SnmpModule : public SinkModule, public FigureSource {
public:
    // The sink, and its subagent on a thread of its own.
    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        sink_ = std::make_unique<SnmpSink>(infos(run), o.fields);
        AgentxSettings settings;
        settings.socket = o.agentx;
        settings.root = enterprise_root(o.agentx_enterprise);
        try {
            agent_ = std::make_unique<SnmpSubagent>(*sink_, settings);
        } catch (const AgentxError& e) {
            throw UserError(e.what());
        }
        run.add(*sink_);
        master_ = o.agentx;
        run.add_figures(*this);
    }

    std::vector<Figure> figures() const override {
        return {{"glacio_agentx_connected",
                 Figure::Gauge,
                 "1 while the AgentX master holds the subagent's session, 0 while it tries again.",
                 {},
                 agent_->connected() ? 1.0 : 0.0}};
    }
    std::string overview() const override {
        return std::string("AgentX: ") +
               (agent_->connected() ? "session with " : "trying to reach ") + master_;
    }

    void reloaded(RunContext& run, std::string&) override { sink_->set_units(infos(run)); }

    ~SnmpModule() override { agent_.reset(); }

private:
    static std::vector<const UnitInfo*> infos(RunContext& run) {
        std::vector<const UnitInfo*> i;
        for (const RunUnit& u : run.units()) i.push_back(u.info);
        return i;
    }

    std::unique_ptr<SnmpSink> sink_;
    std::unique_ptr<SnmpSubagent> agent_;  // before the sink goes
    std::string master_;                   // the master's socket
};

}  // namespace

}  // namespace tool

GLACIO_SINK_MODULE(tool::SnmpModule)
