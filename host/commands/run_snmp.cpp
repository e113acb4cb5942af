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
    std::vector<int> addresses;
    for (const UnitInfo* u : units) addresses.push_back(u->address);
    error = check_snmp_addresses(o, addresses);
    if (!error.empty()) return nullptr;
    SnmpRunPtr run(new SnmpRun);
    run->sink = std::make_unique<SnmpSink>(units, o.fields);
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

void set_snmp_units(SnmpRun* run, const std::vector<const UnitInfo*>& units) {
    if (run != nullptr) run->sink->set_units(units);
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

void set_snmp_units(SnmpRun*, const std::vector<const UnitInfo*>&) {}

#endif

std::string check_snmp_addresses(const RunOptions& o, const std::vector<int>& addresses) {
    if (o.agentx.empty()) return "";
    // The SNMP tables are indexed by the unit's address alone.
    for (std::size_t i = 0; i < addresses.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (addresses[i] == addresses[j])
                return "--agentx: address " + std::to_string(addresses[i]) +
                       " is polled on more than one line, and the SNMP tables are indexed by "
                       "address";
    return "";
}

void SnmpRunEnd::operator()(SnmpRun* run) const { delete run; }

}  // namespace tool
