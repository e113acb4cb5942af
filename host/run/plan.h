// The lines a run polls, checked whole before any is used, and what makes a
// line of a reloaded configuration the line polled already.
#pragma once

#include "host/events/sink_plug.h"
#include "host/options/options.h"

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tool::run {

// The lines of a configuration with every unit's settings read and every
// scenario loaded.
struct Plan {
    std::vector<LineOptions> lines;
    std::vector<std::vector<Json::Value>> settings;  // by line, by unit
};

// Throws UserError naming what cannot be used: a port on two lines, a
// scenario or settings file that does not load, what a sink cannot serve
// (SinkPlug::check).
Plan plan_of(std::vector<LineOptions> lines, const RunOptions& options, const SinkPlugs& plugs);

// The addresses a started simulator serves, when they are not just its own
// default (1).
std::vector<int> simulated_addresses(const LineOptions& line);
// "1,2,5".
std::string address_list(const LineOptions& line);

// What makes line `i` of `lines` the same line as one polled already: its
// port; for a simulator, its scenario, its units, its speed and its place
// among the simulators like it.
std::string line_key(const std::vector<LineOptions>& lines, std::size_t i);

}  // namespace tool::run
