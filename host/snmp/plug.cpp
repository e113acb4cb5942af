// run --agentx: the units served over SNMP as an AgentX subagent. The
// options are checked here; the subagent is in the module (module.cpp).
// Without net-snmp (GLACIO_SNMP off) the options are still known, and
// refused.
#include "host/snmp/plug.h"

#include "host/common/installed_docs.h"
#include "host/common/user_error.h"
#include "host/events/sink_module.h"

#ifdef GLACIO_HAVE_SNMP
#include "host/snmp/agentx_socket.h"
#include "host/snmp/tree.h"
#endif

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace tool {

namespace {

// net-snmp's default master socket, taken when --agentx is given no value.
constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";

class SnmpPlug : public ModulePlug {
public:
    SnmpPlug() : ModulePlug({"--agentx", "glacio-sink-snmp.so", "glacio-host-snmp"}) {}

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
        if (o.agentx_enterprise.empty()) o.agentx_enterprise = GLACIO_SNMP_ENTERPRISE;
        std::string error = check_agentx_socket(o.agentx);
        if (!error.empty()) return error;
        try {
            enterprise_root(o.agentx_enterprise);
        } catch (const std::invalid_argument& e) {
            return std::string("--agentx-enterprise: ") + e.what();
        }
        return "";
    }

#else
    std::string take(RunOptions& o) override {
        if (agentx_ == nullptr || (agentx_->count() == 0 && o.agentx_enterprise.empty())) return "";
        return "--agentx: this glacio-host was built without the SNMP subagent (GLACIO_SNMP off)";
    }
#endif

private:
    CLI::Option* agentx_ = nullptr;
};

}  // namespace

std::unique_ptr<SinkPlug> snmp_plug() { return std::make_unique<SnmpPlug>(); }

}  // namespace tool
