// run --agentx: the SNMP sink and the subagent that serves it, built for
// run_session and handed its event stream.
#pragma once

#include "host/events/events.h"
#include "host/options/options.h"

#include <memory>
#include <string>
#include <vector>

namespace tool {

// net-snmp's default master socket, taken when --agentx is given no value.
inline constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";

struct SnmpRun;
// Stops the subagent; the sink goes with it.
struct SnmpRunEnd {
    void operator()(SnmpRun* run) const;
};
using SnmpRunPtr = std::unique_ptr<SnmpRun, SnmpRunEnd>;

// What --agentx and --agentx-enterprise ask for; the error's text, empty
// when they are usable (or not given).
std::string check_snmp_options(const RunOptions& o);

// The sink added to `events` and the subagent started, or null when the
// run was not asked for one. The error's one line, for the run to fail with,
// in `error`.
SnmpRunPtr start_snmp(const RunOptions& o, const std::vector<const UnitInfo*>& units, Sinks& events,
                      std::string& error);

// The units served from now on (a reload changed them), while no line is
// polled; nothing when `run` is null. No two have the same address
// (check_snmp_addresses).
void set_snmp_units(SnmpRun* run, const std::vector<const UnitInfo*>& units);

// With --agentx, the error's text when two units of `addresses` share an
// address, as the SNMP tables are indexed by address; else "".
std::string check_snmp_addresses(const RunOptions& o, const std::vector<int>& addresses);

}  // namespace tool
