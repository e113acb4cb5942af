// What a reload does to the lines polled, worked out before anything is
// touched: a pure function of the lines as they are polled and the lines of
// the configuration read again.
#pragma once

#include "host/options/options.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tool::run {

// A unit as it is polled: what makes a unit of the new configuration the
// same unit.
struct PolledUnitKey {
    int address = 1;
    std::string name;
};

// A line as it is polled.
struct PolledLineKey {
    std::string key;  // line_key() when it was made
    std::string path;
    std::optional<int> baud_asked;  // the configuration's speed when it was made
    int baud = 0;                   // the speed it is polled at
    std::vector<PolledUnitKey> units;
};

// What becomes of one line of the new configuration.
struct LineChange {
    // The line polled that it is, or none: a new line, made whole.
    std::optional<std::size_t> kept;
    // For a kept line: for each of its units polled, its place among the
    // new line's units, or none when it is taken out.
    std::vector<std::optional<std::size_t>> stays;
    // For a kept line: the new line's units that join it, in order.
    std::vector<std::size_t> joins;
};

struct Reload {
    std::vector<LineChange> lines;     // one per line of the new configuration
    std::vector<std::size_t> dropped;  // lines polled that are no longer, in order
};

// Throws UserError (nothing changes) for what takes a restart: a kept line
// at another speed. `keys`: the line_key() of each new line.
Reload plan_reload(const std::vector<PolledLineKey>& polled, const std::vector<LineOptions>& next,
                   const std::vector<std::string>& keys);

}  // namespace tool::run
