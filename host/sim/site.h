// The units one glacio-sim plays on its line, as units on a shared RS-485
// line do: each with its own address, readings, alarms and faults, each
// silent for a frame addressed to another.
//
// A scenario may give units of their own under "units", keyed by address:
//   {"readings": {...}, "units": {"2": {"faults": {"drop": {"every": 3}}}}}
// A unit with a member there plays the rest of the document with that
// member laid over it, member by member (objects merged, null taking a
// member out); any other plays the rest of the document. Every unit keeps
// the healthy unit's values for what its scenario does not give.
#pragma once

#include "host/sim/scenario.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace sim {

// The scenarios of the units at `addresses` (empty: the scenario's own
// address and every address under "units"). Throws ScenarioError.
std::vector<Scenario> load_site(const Json::Value& root, const std::string& source,
                                const std::vector<int>& addresses);
std::vector<Scenario> load_site_file(const std::string& path, const std::vector<int>& addresses);

}  // namespace sim
