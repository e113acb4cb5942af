// A plot of what a unit did, as one plain SVG file: the record's readings
// over time, a panel for each float field of the record (analog_42, then
// analog_47; one colour per reading, with a legend), the active alarms as
// bands under them, and the abandoned rounds and the periods the unit was
// stale or the line lost.
#pragma once

#include "host/record/reader.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

struct PlotRound {
    std::int64_t time_ms = 0;  // since 1970, UTC
    bool published = false;
    Readings readings{};       // in the record reader's order
    std::vector<bool> alarms;  // by row of the driver's alarm table
};

struct PlotPeriod {
    enum Kind { Stale, LineLost };
    Kind kind = Stale;
    std::int64_t from_ms = 0, to_ms = 0;
};

struct PlotData {
    std::string title;     // what was plotted: the file and the unit
    std::vector<PlotRound> rounds;  // in time order
    std::vector<PlotPeriod> periods;
    // The time axis; unset ends come from the rounds.
    std::int64_t since_ms = 0, until_ms = 0;
    bool has_since = false, has_until = false;
    // What the site calls each reading and its unit ("" for none), in the
    // record reader's order; the readings above are as they are shown.
    std::array<std::string, kReadingCount> names{}, units{};
};

// Every published round is one point of each reading's line (or a dot where
// it stands alone); each line is a <g class="series" data-reading="NAME">.
std::string plot_svg(const PlotData& data);

}  // namespace tool
