// A plot of what a unit did, as one plain SVG file: the record's readings
// over time, a panel for each float field of the record (analog_42, then
// analog_47; one colour per reading, with a legend), the active alarms as
// bands under them, and the abandoned rounds and the periods the unit was
// stale or the line lost.
#pragma once

#include "host/record/reader.h"

#include <array>
#include <cstdint>
#include <map>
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

// The pixel columns of the time axis. A plot of more rounds than that is
// drawn a column at a time (PlotColumns).
constexpr std::size_t kPlotColumns = 908;

// What a first look at the rounds in time order gives for drawing them a
// column at a time.
struct PlotSpan {
    std::size_t rounds = 0;
    std::int64_t first_ms = 0, last_ms = 0;
    // The usual time from one round to the next: the median.
    std::int64_t typical_ms = 0;
};

// Takes the rounds' times in time order, in memory that does not grow with
// their number: the median interval is exact below 512 ms, and within a
// 256th above (the intervals are counted in steps of that size).
class PlotSpanCounter {
public:
    void add(std::int64_t time_ms);
    PlotSpan span() const;

private:
    PlotSpan span_;
    std::int64_t previous_ = 0;
    std::map<std::int64_t, std::size_t> intervals_;  // by step, how many
};

// The plot of many rounds, gathered a round at a time in time order, in
// memory bounded by the pixel columns: each reading's line through its
// lowest and highest value in each column (a break in the line narrower
// than a column is not drawn), an alarm's bands and the stale periods and
// line losses merged where less than a pixel lies between them, an
// abandoned round's mark at most once per column. What it draws of a round
// is what plot_svg() draws of it, at a pixel's precision.
class PlotColumns {
public:
    // `frame`: the title, the site's names and units and the range asked
    // for; its rounds and periods are not used. `span`: the rounds' own.
    PlotColumns(const PlotData& frame, const PlotSpan& span);
    ~PlotColumns();
    PlotColumns(const PlotColumns&) = delete;
    PlotColumns& operator=(const PlotColumns&) = delete;

    // `covered`: an abandoned round inside a stale period or a line loss,
    // whose band says it already.
    void add(const PlotRound& round, bool covered);
    void add(const PlotPeriod& period);
    std::string svg();

private:
    struct State;
    State* state_;
};

}  // namespace tool
