// run --agentx: the units served over SNMP as an AgentX subagent. Without
// net-snmp (GLACIO_SNMP off) the options are still known, and refused.
#include "host/snmp/plug.h"

#include "host/common/installed_docs.h"
#include "host/common/user_error.h"

#ifdef GLACIO_HAVE_SNMP
#include "host/snmp/agent.h"
#include "host/snmp/sink.h"
#include "host/snmp/tree.h"
#endif

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace tool {

namespace {

// net-snmp's default master socket, taken when --agentx is given no value.
constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";

class SnmpPlug : public SinkPlug {
public:
    void declare(CLI::App& run, RunOptions& o) override {
        agentx_ = run.add_option(
            "--agentx", o.agentx,
            std::string("serve the units over SNMP as an AgentX subagent of the system's snmpd,\n"
                        "whose master socket is SOCKET: a Unix socket's path or tcp:HOST:PORT\n"
                        "(without a value: ") +
                kDefaultAgentxSocket + "; see " + guide("snmp.md") + ")");
        agentx_->expected(0, 1)->option_text("[SOCKET]");
        run.add_option("--agentx-enterprise", o.agentx_enterprise,
                       "the enterprise arc the SNMP tree hangs under, 1.3.6.1.4.1.PEN...\n"
                       "(a placeholder until one is registered; the MIB module must say the same)")
            ->option_text(std::string("PEN[.ARC...] (default: ") + GLACIO_SNMP_ENTERPRISE + ")")
            ->needs(agentx_);
    }

    bool wanted(const RunOptions& o) const override { return !o.agentx.empty(); }

#ifdef GLACIO_HAVE_SNMP
    std::string take(RunOptions& o) override {
        if (agentx_ != nullptr && agentx_->count() != 0 && o.agentx.empty())
            o.agentx = kDefaultAgentxSocket;
        if (o.agentx.empty())
            return o.agentx_enterprise.empty() ? "" : "--agentx-enterprise: needs --agentx";
        std::string error = check_agentx_socket(o.agentx);
        if (!error.empty()) return error;
        try {
            enterprise_root(enterprise(o));
        } catch (const std::invalid_argument& e) {
            return std::string("--agentx-enterprise: ") + e.what();
        }
        return "";
    }

    // The sink, and its subagent on a thread of its own.
    void make(RunContext& run) override {
        const RunOptions& o = run.options();
        sink_ = std::make_unique<SnmpSink>(infos(run), o.fields);
        AgentxSettings settings;
        settings.socket = o.agentx;
        settings.root = enterprise_root(enterprise(o));
        try {
            agent_ = std::make_unique<SnmpSubagent>(*sink_, settings);
        } catch (const AgentxError& e) {
            throw UserError(e.what());
        }
        run.add(*sink_);
    }

    void reloaded(RunContext& run, std::string&) override { sink_->set_units(infos(run)); }

    ~SnmpPlug() override { agent_.reset(); }

private:
    static std::string enterprise(const RunOptions& o) {
        return o.agentx_enterprise.empty() ? GLACIO_SNMP_ENTERPRISE : o.agentx_enterprise;
    }
    static std::vector<const UnitInfo*> infos(RunContext& run) {
        std::vector<const UnitInfo*> i;
        for (const RunUnit& u : run.units()) i.push_back(u.info);
        return i;
    }

    std::unique_ptr<SnmpSink> sink_;
    std::unique_ptr<SnmpSubagent> agent_;  // before the sink goes
#else
    std::string take(RunOptions& o) override {
        if (agentx_ == nullptr || (agentx_->count() == 0 && o.agentx_enterprise.empty())) return "";
        return "--agentx: this glacio-host was built without the SNMP subagent (GLACIO_SNMP off)";
    }
    void make(RunContext&) override {}
#endif

private:
    CLI::Option* agentx_ = nullptr;
};

}  // namespace

std::unique_ptr<SinkPlug> snmp_plug() { return std::make_unique<SnmpPlug>(); }

}  // namespace tool
