#include "host/plot/svg.h"

#include "glacio8000/alarms.h"
#include "host/plot/svg_writer.h"
#include "host/record/alarm_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>

namespace tool {

namespace {

// The page, in SVG user units (pixels).
constexpr double kWidth = 1280;
constexpr double kLeft = 72;    // the value axes and their labels
constexpr double kRight = 300;  // legends and alarm labels
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kTop = 56;
constexpr double kPanel = 250;      // each readings panel
constexpr double kPanelGap = 34;
constexpr double kLane = 20;        // each alarm's band
constexpr double kAxis = 58;        // the time axis under the bands

// One colour per reading, in the order of Readings, none repeated.
constexpr const char* kColours[] = {
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
    "#8c564b", "#e377c2", "#17becf", "#bcbd22",
};
static_assert(std::size(kColours) == kReadingCount, "a colour for each reading of the record");

std::tm local(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string format_time(std::int64_t ms, const char* format) {
    const std::tm tm = local(ms);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string utc_offset(std::int64_t ms) {
    const long minutes = local(ms).tm_gmtoff / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                  std::labs(minutes) % 60);
    return buf;
}

// Round steps for an axis of values: ~5 ticks over [lo, hi].
double value_step(double span) {
    const double raw = span / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

// Steps of the time axis, from a second to a week.
std::int64_t time_step(std::int64_t span_ms) {
    constexpr std::int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
    constexpr std::int64_t steps[] = {s,      2 * s,  5 * s,  10 * s, 15 * s, 30 * s, m,
                                      2 * m,  5 * m,  10 * m, 15 * m, 30 * m, h,      2 * h,
                                      3 * h,  6 * h,  12 * h, d,      2 * d,  7 * d};
    for (const std::int64_t step : steps)
        if (span_ms / step <= 8) return step;
    return steps[std::size(steps) - 1] * (span_ms / (8 * steps[std::size(steps) - 1]) + 1);
}

// A panel: the readings of one float field of the record.
struct Panel {
    const char* title;   // the field's name
    std::size_t first;   // its first reading in Readings
    std::size_t count;
    double top;
    double lo, hi;
    double y(double v) const { return top + kPanel - kPanel * (v - lo) / (hi - lo); }
    double bottom() const { return top + kPanel; }
};

// A panel for `f` at `top`, its range that of its readings widened to whole steps.
Panel panel_for(const PlotData& d, const glacio::RecordField& f, double top) {
    const std::size_t first = first_reading(f);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const PlotRound& r : d.rounds)
        if (r.published)
            for (std::size_t i = first; i < first + f.count; ++i)
                if (std::isfinite(r.readings[i])) {
                    lo = std::min(lo, static_cast<double>(r.readings[i]));
                    hi = std::max(hi, static_cast<double>(r.readings[i]));
                }
    if (!std::isfinite(lo)) lo = 0, hi = 1;
    if (hi - lo < 1e-6) lo -= 1, hi += 1;
    const double step = value_step(hi - lo);
    return {f.name, first, f.count, top, std::floor(lo / step) * step, std::ceil(hi / step) * step};
}

// The usual time from one round to the next: the median.
std::int64_t typical_interval(const PlotData& d) {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < d.rounds.size(); ++i)
        gaps.push_back(d.rounds[i].time_ms - d.rounds[i - 1].time_ms);
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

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

Layout layout_of(const PlotData& d) {
    Layout l;
    // The time axis: the range asked for, else the rounds' own.
    l.t0 = d.has_since ? d.since_ms : std::numeric_limits<std::int64_t>::max();
    l.t1 = d.has_until ? d.until_ms : std::numeric_limits<std::int64_t>::min();
    for (const PlotRound& r : d.rounds) {
        if (!d.has_since) l.t0 = std::min(l.t0, r.time_ms);
        if (!d.has_until) l.t1 = std::max(l.t1, r.time_ms);
    }
    if (l.t0 > l.t1) l.t0 = l.t1 = d.has_since ? d.since_ms : d.has_until ? d.until_ms : 0;
    if (l.t1 - l.t0 < 2000) l.t0 -= 1000, l.t1 += 1000;
    // A little room either side, so the first and last points are seen.
    l.pad = (l.t1 - l.t0) / 50;
    if (!d.has_since) l.t0 -= l.pad;
    if (!d.has_until) l.t1 += l.pad;
    l.typical = typical_interval(d);

    double top = kTop;
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        if (f.kind != glacio::FieldKind::Float) continue;
        l.panels.push_back(panel_for(d, f, top));
        top += kPanel + kPanelGap;
    }
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a)
        for (const PlotRound& r : d.rounds)
            if (r.published && a < r.alarms.size() && r.alarms[a]) {
                l.lanes.push_back(a);
                break;
            }
    l.bands_top = l.panels.back().bottom() + 24;
    l.lanes_height = kLane * static_cast<double>(std::max<std::size_t>(l.lanes.size(), 1));
    l.axis_top = l.bands_top + l.lanes_height;
    l.height = l.axis_top + kAxis;
    return l;
}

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

void draw_head(SvgWriter& s, const PlotData& d, const Layout& l) {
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
    std::size_t published = 0, abandoned = 0;
    for (const PlotRound& r : d.rounds) (r.published ? published : abandoned) += 1;
    s.element("text").attr("x", kLeft).attr("y", "26").attr("class", "title").text(d.title);
    s.element("text").attr("x", kLeft).attr("y", "44").attr("class", "axis").text(
        std::to_string(published) + " published rounds, " + std::to_string(abandoned) +
        " abandoned, from " + format_time(l.t0 + l.pad * !d.has_since, "%Y-%m-%d %H:%M:%S") +
        " to " + format_time(l.t1 - l.pad * !d.has_until, "%Y-%m-%d %H:%M:%S") + " (" +
        utc_offset(l.t0) + ")");
}

// "analog_42 (°C)" when its readings share a unit, else as published.
std::string panel_title(const PlotData& d, const Panel& panel) {
    const std::string& unit = d.units[panel.first];
    bool shared = !unit.empty();
    for (std::size_t i = panel.first; i < panel.first + panel.count; ++i)
        shared = shared && d.units[i] == unit;
    return std::string(panel.title) + (shared ? " (" + unit + ")" : " (as published)");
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
        std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", v);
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
void draw_periods(SvgWriter& s, const PlotData& d, const Layout& l) {
    const double top = l.panels.front().top, bottom = l.axis_top;
    for (const PlotPeriod& period : d.periods) {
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
void draw_reading(SvgWriter& s, const PlotData& d, const Layout& l, const Panel& panel,
                  std::size_t i) {
    s.element("g")
        .attr("class", "series")
        .attr("data-reading", reading_name(i))
        .attr("stroke", kColours[i])
        .attr("fill", "none")
        .attr("stroke-width", "1.6")
        .open();
    std::vector<std::pair<double, double>> run;
    const auto flush = [&] {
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

// A panel's readings and, beside it, their legend.
void draw_series(SvgWriter& s, const PlotData& d, const Layout& l, const Panel& panel) {
    for (std::size_t i = panel.first; i < panel.first + panel.count; ++i)
        draw_reading(s, d, l, panel, i);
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
            .text((d.names[i].empty() ? reading_name(i) : d.names[i] + " (" + reading_name(i) + ")") +
                  (d.units[i].empty() ? "" : " " + d.units[i]));
    }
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
        const double x = l.x(r.time_ms);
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
}

// The band of alarm lane `lane`: active from a published round to the next one.
void draw_lane(SvgWriter& s, const PlotData& d, const Layout& l, std::size_t lane) {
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
    const char* colour = row.level <= 2 ? "#c62828" : "#f9a825";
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
        const double x0 = std::max(l.x(r.time_ms), kLeft);
        const double x1 = std::min(std::max(l.x(end), x0 + 1), kLeft + kPlotWidth);
        s.element("rect")
            .attr("class", "alarm")
            .attr("data-key", row.key)
            .attr("x", x0)
            .attr("y", y + 2)
            .attr("width", x1 - x0)
            .attr("height", kLane - 4)
            .attr("fill", colour)
            .titled(alarm_title(row) + " " + row.name + " " + format_time(r.time_ms, "%H:%M:%S") + " to " +
                    format_time(end, "%H:%M:%S"));
        i = j - 1;
    }
    s.element("text")
        .attr("x", kLeft + kPlotWidth + 16)
        .attr("y", y + 14)
        .attr("class", "lane")
        .text(alarm_title(row));
}

void draw_alarms(SvgWriter& s, const PlotData& d, const Layout& l) {
    s.element("g").attr("class", "alarms").open();
    if (l.lanes.empty())
        s.element("text")
            .attr("x", kLeft + 6)
            .attr("y", l.bands_top + 14)
            .attr("class", "lane")
            .text("no alarm active");
    for (std::size_t lane = 0; lane < l.lanes.size(); ++lane) draw_lane(s, d, l, lane);
    side_label(s, l.bands_top + l.lanes_height / 2, "alarms");
    s.close();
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

}  // namespace

std::string plot_svg(const PlotData& d) {
    const Layout l = layout_of(d);
    SvgWriter s;
    draw_head(s, d, l);
    for (const Panel& panel : l.panels) draw_frame(s, d, panel);
    draw_periods(s, d, l);
    s.element("g").attr("class", "readings").open();
    for (const Panel& panel : l.panels) draw_series(s, d, l, panel);
    s.close();
    draw_abandoned(s, d, l);
    draw_alarms(s, d, l);
    draw_time_axis(s, l);
    draw_key(s, l);
    return s.finish();
}

}  // namespace tool
