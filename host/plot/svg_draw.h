// The parts of a plot drawn into an SVG writer, each where its layout
// puts it: the head, the panels and their readings' lines, the periods,
// the abandoned rounds, the alarms' lanes, the time axis and the key.
#pragma once

#include "glacio8000/alarms.h"
#include "host/plot/svg.h"
#include "host/plot/svg_layout.h"
#include "host/plot/svg_writer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tool::svg_plot {

// The document's start, its style and the title with what was plotted.
void draw_head(SvgWriter& s, const PlotData& d, const Layout& l, std::size_t published,
               std::size_t abandoned);
// A panel's ground, its value ticks and its title.
void draw_frame(SvgWriter& s, const PlotData& d, const Panel& panel);
// Stale periods and line losses over the panels and bands.
void draw_periods(SvgWriter& s, const std::vector<PlotPeriod>& periods, const Layout& l);
// Opens reading `i`'s <g class="series">; the caller closes it.
void open_series(SvgWriter& s, std::size_t i);
// One piece of reading `i`'s line, points at (x, y): a dot for a point alone.
void draw_run(SvgWriter& s, std::size_t i, const std::vector<std::pair<double, double>>& run);
// Reading `i` of every round of `d`, a point each.
void draw_reading(SvgWriter& s, const PlotData& d, const Layout& l, const Panel& panel,
                  std::size_t i);
// The legend of a panel's readings, beside it.
void draw_legend(SvgWriter& s, const PlotData& d, const Panel& panel);
// The mark of an abandoned round at `time_ms`, over all the panels.
void draw_abandoned_mark(SvgWriter& s, const Layout& l, std::int64_t time_ms);
// The marks of the abandoned rounds of `d` outside its periods.
void draw_abandoned(SvgWriter& s, const PlotData& d, const Layout& l);
// One band of an alarm from `from_ms` to `to_ms`, from x0 to x1.
void draw_band(SvgWriter& s, const glacio::AlarmRow& row, double y, double x0, double x1,
               std::int64_t from_ms, std::int64_t to_ms);
// Where a band from `from_ms` to `to_ms` lies: at least a pixel wide.
std::pair<double, double> band_span(const Layout& l, std::int64_t from_ms, std::int64_t to_ms);
// Draws the bands of row `a` of the alarm table in its lane at `y`.
using AlarmBands = std::function<void(std::size_t a, const glacio::AlarmRow& row, double y)>;
// The lanes of the alarms: each its ground, its bands and its label.
void draw_alarms(SvgWriter& s, const Layout& l, const AlarmBands& bands);
// The bands of alarm `a` in the rounds of `d`.
void draw_lane(SvgWriter& s, const PlotData& d, const Layout& l, std::size_t a,
               const glacio::AlarmRow& row, double y);
// The time axis, in local time.
void draw_time_axis(SvgWriter& s, const Layout& l);
// What the marks mean.
void draw_key(SvgWriter& s, const Layout& l);

}  // namespace tool::svg_plot
