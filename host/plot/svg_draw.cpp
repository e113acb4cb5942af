#include "host/plot/svg_draw.h"

#include "host/plot/svg_scale.h"
#include "host/record/alarm_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace tool::svg_plot {

namespace {

// One colour per reading, in the order of Readings, none repeated.
constexpr const char* kColours[] = {
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
    "#8c564b", "#e377c2", "#17becf", "#bcbd22",
};
static_assert(std::size(kColours) == kReadingCount, "a colour for each reading of the record");

// Text turned a quarter to the left, centred on the left margin at `y`.
void side_label(SvgWriter& s, double y, const std::string& text) {
    s.element("text")
        .attr("x", "18")
        .attr("y", y)
        .attr("transform", "rotate(-90 18 " + tenths(y) + ")")
        .attr("text-anchor", "middle")
        .attr("class", "axis")
        .text(text);
}

// "analog_42 (°C)" when its readings share a unit, else as published.
std::string panel_title(const PlotData& d, const Panel& panel) {
    const std::string& unit = d.units[panel.first];
    bool shared = !unit.empty();
    for (std::size_t i = panel.first; i < panel.first + panel.count; ++i)
        shared = shared && d.units[i] == unit;
    return std::string(panel.title) + (shared ? " (" + unit + ")" : " (as published)");
}

}  // namespace

void draw_head(SvgWriter& s, const PlotData& d, const Layout& l, std::size_t published,
               std::size_t abandoned) {
    s.element("svg")
        .attr("xmlns", "http://www.w3.org/2000/svg")
        .attr("width", kWidth)
        .attr("height", l.height)
        .attr("viewBox", "0 0 " + tenths(kWidth) + " " + tenths(l.height))
        .open();
    s.element("style").text(
        "text{font-family:'DejaVu Sans',Verdana,Arial,sans-serif;fill:#222222}"
        ".tick{font-size:11px}.axis{font-size:12px}.legend{font-size:12px}"
        ".title{font-size:16px;font-weight:bold}.lane{font-size:11px}");
    s.element("rect").attr("width", "100%").attr("height", "100%").attr("fill", "#fafafa").end();
    s.element("text").attr("x", kLeft).attr("y", "26").attr("class", "title").text(d.title);
    s.element("text")
        .attr("x", kLeft)
        .attr("y", "44")
        .attr("class", "axis")
        .text(std::to_string(published) + " published rounds, " + std::to_string(abandoned) +
              " abandoned, from " + format_time(l.t0 + l.pad * !d.has_since, "%Y-%m-%d %H:%M:%S") +
              " to " + format_time(l.t1 - l.pad * !d.has_until, "%Y-%m-%d %H:%M:%S") + " (" +
              utc_offset(l.t0) + ")");
}

void draw_frame(SvgWriter& s, const PlotData& d, const Panel& panel) {
    s.element("rect")
        .attr("x", kLeft)
        .attr("y", panel.top)
        .attr("width", kPlotWidth)
        .attr("height", kPanel)
        .attr("fill", "#ffffff")
        .attr("stroke", "#999999")
        .end();
    const double step = value_step(panel.hi - panel.lo);
    for (double v = panel.lo; v <= panel.hi + step / 2; v += step) {
        const double y = panel.y(v);
        s.element("line")
            .attr("x1", kLeft)
            .attr("y1", y)
            .attr("x2", kLeft + kPlotWidth)
            .attr("y2", y)
            .attr("stroke", "#e6e6e6")
            .end();
        char label[32];
        std::snprintf(label, sizeof label, "%.*f", step_places(step), v);
        s.element("text")
            .attr("x", kLeft - 6)
            .attr("y", y + 4)
            .attr("text-anchor", "end")
            .attr("class", "tick")
            .text(label);
    }
    side_label(s, panel.top + kPanel / 2, panel_title(d, panel));
}

// Stale periods and line losses over the panels and bands, under the lines.
void draw_periods(SvgWriter& s, const std::vector<PlotPeriod>& periods, const Layout& l) {
    const double top = l.panels.front().top, bottom = l.axis_top;
    for (const PlotPeriod& period : periods) {
        const double x0 = std::max(l.x(period.from_ms), kLeft);
        const double x1 = std::min(l.x(period.to_ms), kLeft + kPlotWidth);
        if (x1 <= x0) continue;
        const bool stale = period.kind == PlotPeriod::Stale;
        s.element("rect")
            .attr("class", stale ? "stale" : "line-lost")
            .attr("x", x0)
            .attr("y", top)
            .attr("width", x1 - x0)
            .attr("height", bottom - top)
            .attr("fill", stale ? "#9e9e9e" : "#ffb74d")
            .attr("fill-opacity", "0.25")
            .titled(std::string(stale ? "unit stale" : "line lost") + " from " +
                    format_time(period.from_ms, "%H:%M:%S") + " to " +
                    format_time(period.to_ms, "%H:%M:%S"));
    }
}

// Reading `i`: its points joined where no abandoned round falls between
// them and they are not far apart (runs on other days); a point that
// stands alone is a dot.
void open_series(SvgWriter& s, std::size_t i) {
    s.element("g")
        .attr("class", "series")
        .attr("data-reading", reading_name(i))
        .attr("stroke", kColours[i])
        .attr("fill", "none")
        .attr("stroke-width", "1.6")
        .open();
}

// One piece of reading `i`'s line: a dot for a point alone.
void draw_run(SvgWriter& s, std::size_t i, const std::vector<std::pair<double, double>>& run) {
    if (run.size() == 1) {
        s.element("circle")
            .attr("cx", run[0].first)
            .attr("cy", run[0].second)
            .attr("r", "2.2")
            .attr("fill", kColours[i])
            .attr("stroke", "none")
            .end();
    } else if (!run.empty()) {
        std::string points;
        for (std::size_t k = 0; k < run.size(); ++k)
            points += (k == 0 ? "" : " ") + tenths(run[k].first) + "," + tenths(run[k].second);
        s.element("polyline").attr("points", points).end();
    }
}

void draw_reading(SvgWriter& s, const PlotData& d, const Layout& l, const Panel& panel,
                  std::size_t i) {
    open_series(s, i);
    std::vector<std::pair<double, double>> run;
    const auto flush = [&] {
        draw_run(s, i, run);
        run.clear();
    };
    std::int64_t last = 0;
    for (const PlotRound& r : d.rounds) {
        if (!r.published || !std::isfinite(r.readings[i])) {
            flush();
            continue;
        }
        if (!run.empty() && l.typical > 0 && r.time_ms - last > 3 * l.typical) flush();
        run.emplace_back(l.x(r.time_ms), panel.y(r.readings[i]));
        last = r.time_ms;
    }
    flush();
    s.close();
}

// The legend of a panel's readings, beside it.
void draw_legend(SvgWriter& s, const PlotData& d, const Panel& panel) {
    const double lx = kLeft + kPlotWidth + 16;
    for (std::size_t i = panel.first; i < panel.first + panel.count; ++i) {
        const double y = panel.top + 14 + 20 * static_cast<double>(i - panel.first);
        s.element("line")
            .attr("x1", lx)
            .attr("y1", y)
            .attr("x2", lx + 22)
            .attr("y2", y)
            .attr("stroke", kColours[i])
            .attr("stroke-width", "3")
            .end();
        s.element("text")
            .attr("x", lx + 28)
            .attr("y", y + 4)
            .attr("class", "legend")
            .text(
                (d.names[i].empty() ? reading_name(i) : d.names[i] + " (" + reading_name(i) + ")") +
                (d.units[i].empty() ? "" : " " + d.units[i]));
    }
}

// The mark of an abandoned round at `time_ms`, over all the panels.
void draw_abandoned_mark(SvgWriter& s, const Layout& l, std::int64_t time_ms) {
    const double x = l.x(time_ms);
    s.element("line")
        .attr("class", "abandoned")
        .attr("x1", x)
        .attr("y1", l.panels.front().top)
        .attr("x2", x)
        .attr("y2", l.panels.back().bottom())
        .attr("stroke", "#e53935")
        .attr("stroke-width", "1")
        .attr("stroke-dasharray", "3,3")
        .end();
}

// Abandoned rounds: a red mark over all the panels, but for those inside a
// stale period or a line loss, whose band says it already.
void draw_abandoned(SvgWriter& s, const PlotData& d, const Layout& l) {
    for (const PlotRound& r : d.rounds) {
        if (r.published) continue;
        if (std::any_of(d.periods.begin(), d.periods.end(), [&](const PlotPeriod& p) {
                return r.time_ms >= p.from_ms && r.time_ms <= p.to_ms;
            }))
            continue;
        draw_abandoned_mark(s, l, r.time_ms);
    }
}

// One band of an alarm from `from_ms` to `to_ms`, from x0 to x1.
void draw_band(SvgWriter& s, const glacio::AlarmRow& row, double y, double x0, double x1,
               std::int64_t from_ms, std::int64_t to_ms) {
    s.element("rect")
        .attr("class", "alarm")
        .attr("data-key", row.key)
        .attr("x", x0)
        .attr("y", y + 2)
        .attr("width", x1 - x0)
        .attr("height", kLane - 4)
        .attr("fill", row.level <= 2 ? "#c62828" : "#f9a825")
        .titled(alarm_title(row) + " " + row.name + " " + format_time(from_ms, "%H:%M:%S") +
                " to " + format_time(to_ms, "%H:%M:%S"));
}

// Where a band from `from_ms` to `to_ms` lies: at least a pixel wide.
std::pair<double, double> band_span(const Layout& l, std::int64_t from_ms, std::int64_t to_ms) {
    const double x0 = std::max(l.x(from_ms), kLeft);
    return {x0, std::min(std::max(l.x(to_ms), x0 + 1), kLeft + kPlotWidth)};
}

// The lanes of the alarms: each its ground, its bands (drawn by
// `bands(a, row, y)` for row `a` of the alarm table) and its label.
void draw_alarms(SvgWriter& s, const Layout& l, const AlarmBands& bands) {
    s.element("g").attr("class", "alarms").open();
    if (l.lanes.empty())
        s.element("text")
            .attr("x", kLeft + 6)
            .attr("y", l.bands_top + 14)
            .attr("class", "lane")
            .text("no alarm active");
    for (std::size_t lane = 0; lane < l.lanes.size(); ++lane) {
        const std::size_t a = l.lanes[lane];
        const glacio::AlarmRow& row = glacio::kAlarmTable[a];
        const double y = l.bands_top + kLane * static_cast<double>(lane);
        s.element("rect")
            .attr("x", kLeft)
            .attr("y", y + 2)
            .attr("width", kPlotWidth)
            .attr("height", kLane - 4)
            .attr("fill", "#eeeeee")
            .end();
        bands(a, row, y);
        s.element("text")
            .attr("x", kLeft + kPlotWidth + 16)
            .attr("y", y + 14)
            .attr("class", "lane")
            .text(alarm_title(row));
    }
    side_label(s, l.bands_top + l.lanes_height / 2, "alarms");
    s.close();
}

// The bands of alarm `a`: active from a published round to the next one.
void draw_lane(SvgWriter& s, const PlotData& d, const Layout& l, std::size_t a,
               const glacio::AlarmRow& row, double y) {
    // A band from the first round that reported the alarm to the first
    // that did not, or that had nothing to say (abandoned), or a gap.
    const auto active = [&](std::size_t i) {
        const PlotRound& r = d.rounds[i];
        return r.published && a < r.alarms.size() && r.alarms[a];
    };
    const auto apart = [&](std::size_t j) {
        return l.typical > 0 && d.rounds[j].time_ms - d.rounds[j - 1].time_ms > 3 * l.typical;
    };
    for (std::size_t i = 0; i < d.rounds.size(); ++i) {
        if (!active(i)) continue;
        const PlotRound& r = d.rounds[i];
        std::size_t j = i + 1;
        while (j < d.rounds.size() && active(j) && !apart(j)) ++j;
        const std::int64_t end = j < d.rounds.size() && !apart(j)
                                     ? d.rounds[j].time_ms
                                     : d.rounds[j - 1].time_ms + l.typical;
        const auto [x0, x1] = band_span(l, r.time_ms, end);
        draw_band(s, row, y, x0, x1, r.time_ms, end);
        i = j - 1;
    }
}

// The time axis, in local time.
void draw_time_axis(SvgWriter& s, const Layout& l) {
    const std::int64_t step = time_step(l.t1 - l.t0);
    const char* format = step < 60000 ? "%H:%M:%S" : step < 86400000 ? "%H:%M" : "%m-%d";
    const long offset_ms = local(l.t0).tm_gmtoff * 1000;
    std::int64_t tick = ((l.t0 + offset_ms) / step + 1) * step - offset_ms;
    s.element("line")
        .attr("x1", kLeft)
        .attr("y1", l.axis_top + 4)
        .attr("x2", kLeft + kPlotWidth)
        .attr("y2", l.axis_top + 4)
        .attr("stroke", "#666666")
        .end();
    for (int n = 0; tick <= l.t1 && n < 64; tick += step, ++n) {
        const double x = l.x(tick);
        s.element("line")
            .attr("x1", x)
            .attr("y1", l.panels.front().top)
            .attr("x2", x)
            .attr("y2", l.axis_top + 8)
            .attr("stroke", "#000000")
            .attr("stroke-opacity", "0.08")
            .end();
        s.element("text")
            .attr("x", x)
            .attr("y", l.axis_top + 22)
            .attr("text-anchor", "middle")
            .attr("class", "tick")
            .text(format_time(tick, format));
    }
    s.element("text")
        .attr("x", kLeft + kPlotWidth / 2)
        .attr("y", l.axis_top + 44)
        .attr("text-anchor", "middle")
        .attr("class", "axis")
        .text("time (" + utc_offset(l.t0) + "), " + format_time(l.t0, "%Y-%m-%d"));
}

// What the marks mean.
void draw_key(SvgWriter& s, const Layout& l) {
    const double ky = l.axis_top + 22;
    const double kx = kLeft + kPlotWidth + 16;
    s.element("line")
        .attr("x1", kx)
        .attr("y1", ky - 10)
        .attr("x2", kx)
        .attr("y2", ky + 2)
        .attr("stroke", "#e53935")
        .attr("stroke-dasharray", "3,3")
        .end();
    s.element("text")
        .attr("x", kx + 8)
        .attr("y", ky)
        .attr("class", "legend")
        .text("abandoned round");
    const auto swatch = [&](double x, const char* fill, const char* opacity, const char* name) {
        s.element("rect")
            .attr("x", x)
            .attr("y", ky - 10)
            .attr("width", "12")
            .attr("height", "12")
            .attr("fill", fill)
            .attr("fill-opacity", opacity)
            .end();
        s.element("text").attr("x", x + 16).attr("y", ky).attr("class", "legend").text(name);
    };
    swatch(kx + 120, "#9e9e9e", "0.4", "stale");
    swatch(kx + 180, "#ffb74d", "0.5", "line lost");
}

}  // namespace tool::svg_plot
