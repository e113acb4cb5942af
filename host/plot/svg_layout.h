// Where a plot's parts go on the page: its size, the time axis, a panel
// for each float field of the record and the lanes of the alarms.
#pragma once

#include "host/plot/svg.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tool::svg_plot {

// The page, in SVG user units (pixels).
constexpr double kWidth = 1280;
constexpr double kLeft = 72;    // the value axes and their labels
constexpr double kRight = 300;  // legends and alarm labels
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kTop = 56;
constexpr double kPanel = 250;  // each readings panel
constexpr double kPanelGap = 34;
constexpr double kLane = 20;  // each alarm's band
constexpr double kAxis = 58;  // the time axis under the bands

// A panel: the readings of one float field of the record.
struct Panel {
    const char* title;  // the field's name
    std::size_t first;  // its first reading in Readings
    std::size_t count;
    double top;
    double lo, hi;
    double y(double v) const { return top + kPanel - kPanel * (v - lo) / (hi - lo); }
    double bottom() const { return top + kPanel; }
};

// Where everything goes: the time axis, a panel per float field one under
// the other, the alarm bands under them, the time axis last.
struct Layout {
    std::int64_t t0 = 0, t1 = 0;  // the time axis
    std::int64_t pad = 0;         // added to the ends the rounds gave
    std::int64_t typical = 0;     // typical_interval()
    std::vector<Panel> panels;
    std::vector<std::size_t> lanes;  // rows of the alarm table active at some round
    double bands_top = 0, lanes_height = 0, axis_top = 0, height = 0;

    double x(std::int64_t ms) const {
        return kLeft + kPlotWidth * static_cast<double>(ms - t0) / static_cast<double>(t1 - t0);
    }
};

// The time axis: the range asked for, else the rounds' own (the earliest
// and latest time, when there are any), with a little room either side.
void set_time_axis(Layout& l, const PlotData& d, bool any, std::int64_t earliest,
                   std::int64_t latest, std::int64_t typical);

// The panels, each float field's with its readings' lowest and highest
// (`ranges`, infinities for none) widened to whole steps, and the lanes of
// `lanes`, the rows of the alarm table active at some round.
void set_panels(Layout& l, const std::vector<std::pair<double, double>>& ranges,
                std::vector<std::size_t> lanes);

// The layout of the rounds of `d`, all of them at hand.
Layout layout_of(const PlotData& d);

}  // namespace tool::svg_plot
