#include "host/commands/run_snmp.h"

#ifdef GLACIO_HAVE_SNMP
#include "host/snmp/agent.h"
#include "host/snmp/sink.h"
#include "host/snmp/tree.h"
#endif

#include <stdexcept>

namespace tool {

#ifdef GLACIO_HAVE_SNMP

struct SnmpRun {
    std::unique_ptr<SnmpSink> sink;
    std::unique_ptr<SnmpSubagent> agent;  // before the sink goes
    ~SnmpRun() { agent.reset(); }
};

std::string check_snmp_options(const RunOptions& o) {
    if (o.agentx.empty()) return o.agentx_enterprise.empty() ? "" : "--agentx-enterprise: needs --agentx";
    std::string error = check_agentx_socket(o.agentx);
    if (!error.empty()) return error;
    try {
        enterprise_root(o.agentx_enterprise.empty() ? GLACIO_SNMP_ENTERPRISE : o.agentx_enterprise);
    } catch (const std::invalid_argument& e) {
        return std::string("--agentx-enterprise: ") + e.what();
    }
    return "";
}

SnmpRunPtr start_snmp(const RunOptions& o, const std::vector<const UnitInfo*>& units, Sinks& events,
                      std::string& error) {
    if (o.agentx.empty()) return nullptr;
    error = check_snmp_options(o);
    if (!error.empty()) return nullptr;
    // The SNMP tables are indexed by the unit's address alone.
    for (std::size_t i = 0; i < units.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (units[i]->address == units[j]->address) {
                error = "--agentx: address " + std::to_string(units[i]->address) +
                        " is polled on more than one line, and the SNMP tables are indexed by "
                        "address";
                return nullptr;
            }
    SnmpRunPtr run(new SnmpRun);
    run->sink = std::make_unique<SnmpSink>(units);
    AgentxSettings settings;
    settings.socket = o.agentx;
    settings.root =
        enterprise_root(o.agentx_enterprise.empty() ? GLACIO_SNMP_ENTERPRISE : o.agentx_enterprise);
    try {
        run->agent = std::make_unique<SnmpSubagent>(*run->sink, settings);
    } catch (const AgentxError& e) {
        error = e.what();
        return nullptr;
    }
    events.add(*run->sink);
    return run;
}

#else

struct SnmpRun {};

std::string check_snmp_options(const RunOptions& o) {
    if (o.agentx.empty() && o.agentx_enterprise.empty()) return "";
    return "--agentx: this glacio-host was built without the SNMP subagent (GLACIO_SNMP off)";
}

SnmpRunPtr start_snmp(const RunOptions& o, const std::vector<const UnitInfo*>&, Sinks&,
                      std::string& error) {
    error = check_snmp_options(o);
    return nullptr;
}

#endif

void SnmpRunEnd::operator()(SnmpRun* run) const { delete run; }

}  // namespace tool
