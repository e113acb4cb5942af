#include "host/plot/svg.h"

#include "glacio8000/alarms.h"
#include "host/plot/svg_writer.h"
#include "host/record/alarm_labels.h"
#include "host/series/buckets.h"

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

// The decimals the ticks of a value_step() need: none for 20, one for 0.5,
// two for 0.25 and 0.05.
int step_places(double step) {
    int places = 0;
    for (double scaled = step;
         places < 12 && std::fabs(scaled - std::round(scaled)) > 1e-9 * scaled; scaled *= 10)
        ++places;
    return places;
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

// The lowest and highest of the readings of `f` in the published rounds;
// infinities when there are none.
std::pair<double, double> range_of(const PlotData& d, const glacio::RecordField& f) {
    const std::size_t first = first_reading(f);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const PlotRound& r : d.rounds)
        if (r.published)
            for (std::size_t i = first; i < first + f.count; ++i)
                if (std::isfinite(r.readings[i])) {
                    lo = std::min(lo, static_cast<double>(r.readings[i]));
                    hi = std::max(hi, static_cast<double>(r.readings[i]));
                }
    return {lo, hi};
}

// A panel for `f` at `top`, its range that of its readings widened to whole steps.
Panel panel_of(const glacio::RecordField& f, double top, double lo, double hi) {
    const std::size_t first = first_reading(f);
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

// The time axis: the range asked for, else the rounds' own (the earliest
// and latest time, when there are any).
void set_time_axis(Layout& l, const PlotData& d, bool any, std::int64_t earliest,
                   std::int64_t latest, std::int64_t typical) {
    l.t0 = d.has_since ? d.since_ms : std::numeric_limits<std::int64_t>::max();
    l.t1 = d.has_until ? d.until_ms : std::numeric_limits<std::int64_t>::min();
    if (any && !d.has_since) l.t0 = std::min(l.t0, earliest);
    if (any && !d.has_until) l.t1 = std::max(l.t1, latest);
    if (l.t0 > l.t1) l.t0 = l.t1 = d.has_since ? d.since_ms : d.has_until ? d.until_ms : 0;
    if (l.t1 - l.t0 < 2000) l.t0 -= 1000, l.t1 += 1000;
    // A little room either side, so the first and last points are seen.
    l.pad = (l.t1 - l.t0) / 50;
    if (!d.has_since) l.t0 -= l.pad;
    if (!d.has_until) l.t1 += l.pad;
    l.typical = typical;
}

// The panels, each float field's with its readings' range (range_of()), and
// the lanes of the alarms active at some round, one under the other.
void set_panels(Layout& l, const std::vector<std::pair<double, double>>& ranges,
                std::vector<std::size_t> lanes) {
    double top = kTop;
    std::size_t k = 0;
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        if (f.kind != glacio::FieldKind::Float) continue;
        l.panels.push_back(panel_of(f, top, ranges[k].first, ranges[k].second));
        ++k;
        top += kPanel + kPanelGap;
    }
    l.lanes = std::move(lanes);
    l.bands_top = l.panels.back().bottom() + 24;
    l.lanes_height = kLane * static_cast<double>(std::max<std::size_t>(l.lanes.size(), 1));
    l.axis_top = l.bands_top + l.lanes_height;
    l.height = l.axis_top + kAxis;
}

Layout layout_of(const PlotData& d) {
    Layout l;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (const PlotRound& r : d.rounds) {
        earliest = std::min(earliest, r.time_ms);
        latest = std::max(latest, r.time_ms);
    }
    set_time_axis(l, d, !d.rounds.empty(), earliest, latest, typical_interval(d));
    std::vector<std::pair<double, double>> ranges;
    for (const glacio::RecordField& f : glacio::kRecordLayout)
        if (f.kind == glacio::FieldKind::Float) ranges.push_back(range_of(d, f));
    std::vector<std::size_t> lanes;
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a)
        for (const PlotRound& r : d.rounds)
            if (r.published && a < r.alarms.size() && r.alarms[a]) {
                lanes.push_back(a);
                break;
            }
    set_panels(l, ranges, std::move(lanes));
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
            .text((d.names[i].empty() ? reading_name(i) : d.names[i] + " (" + reading_name(i) + ")") +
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
        .titled(alarm_title(row) + " " + row.name + " " + format_time(from_ms, "%H:%M:%S") + " to " +
                format_time(to_ms, "%H:%M:%S"));
}

// Where a band from `from_ms` to `to_ms` lies: at least a pixel wide.
std::pair<double, double> band_span(const Layout& l, std::int64_t from_ms, std::int64_t to_ms) {
    const double x0 = std::max(l.x(from_ms), kLeft);
    return {x0, std::min(std::max(l.x(to_ms), x0 + 1), kLeft + kPlotWidth)};
}

// The lanes of the alarms: each its ground, its bands (drawn by
// `bands(a, row, y)` for row `a` of the alarm table) and its label.
template <typename Bands>
void draw_alarms(SvgWriter& s, const Layout& l, const Bands& bands) {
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

}  // namespace

std::string plot_svg(const PlotData& d) {
    const Layout l = layout_of(d);
    SvgWriter s;
    std::size_t published = 0, abandoned = 0;
    for (const PlotRound& r : d.rounds) (r.published ? published : abandoned) += 1;
    draw_head(s, d, l, published, abandoned);
    for (const Panel& panel : l.panels) draw_frame(s, d, panel);
    draw_periods(s, d.periods, l);
    s.element("g").attr("class", "readings").open();
    for (const Panel& panel : l.panels) {
        for (std::size_t i = panel.first; i < panel.first + panel.count; ++i)
            draw_reading(s, d, l, panel, i);
        draw_legend(s, d, panel);
    }
    s.close();
    draw_abandoned(s, d, l);
    draw_alarms(s, l, [&](std::size_t a, const glacio::AlarmRow& row, double y) {
        draw_lane(s, d, l, a, row, y);
    });
    draw_time_axis(s, l);
    draw_key(s, l);
    return s.finish();
}

// --- Many rounds, a pixel column at a time ------------------------------------

void PlotSpanCounter::add(std::int64_t time_ms) {
    if (span_.rounds == 0) {
        span_.first_ms = span_.last_ms = time_ms;
    } else {
        std::int64_t gap = std::max<std::int64_t>(time_ms - previous_, 0);
        // Steps of a 256th of the interval's power of two, from 512 ms up.
        int bits = 0;
        for (std::int64_t g = gap; g >= 512; g >>= 1) ++bits;
        gap = gap >> bits << bits;
        ++intervals_[gap];
    }
    span_.first_ms = std::min(span_.first_ms, time_ms);
    span_.last_ms = std::max(span_.last_ms, time_ms);
    previous_ = time_ms;
    ++span_.rounds;
}

PlotSpan PlotSpanCounter::span() const {
    PlotSpan span = span_;
    // As typical_interval(): the interval at half their count, counted from 0.
    std::size_t before = span.rounds > 1 ? (span.rounds - 1) / 2 : 0;
    for (const auto& [gap, n] : intervals_) {
        if (before < n) {
            span.typical_ms = gap;
            break;
        }
        before -= n;
    }
    return span;
}

namespace {

// One reading's line, a column at a time: the pieces done, and the one
// being drawn with the bucket of its last column.
struct ColumnLine {
    std::vector<std::vector<SeriesPoint>> done;
    std::vector<SeriesPoint> piece;
    SeriesBucket bucket;
    std::int64_t column = -1;
    bool broken = false;  // since the bucket's last point
    bool any = false;
    std::int64_t last_ms = 0;

    void close_bucket() {
        SeriesPoint p[2];
        const std::size_t n = bucket.extremes(p);
        piece.insert(piece.end(), p, p + n);
        bucket = SeriesBucket();
    }
    void close_piece() {
        if (!piece.empty()) done.push_back(std::move(piece));
        piece.clear();
    }
    // A break in the line narrower than a column is not drawn: the next
    // point in the same column joins it.
    void add(std::int64_t time_ms, double value, std::int64_t col) {
        if (!bucket.empty() && col != column) {
            close_bucket();
            if (broken) close_piece();
        }
        column = col;
        bucket.add(static_cast<double>(time_ms), value);
        broken = false;
        any = true;
        last_ms = time_ms;
    }
    void finish() {
        if (!bucket.empty()) close_bucket();
        close_piece();
    }
};

struct ColumnBand {
    std::int64_t from_ms, to_ms;
    double x0, x1;
};

}  // namespace

struct PlotColumns::State {
    PlotData frame;  // without rounds; the periods, merged
    Layout layout;
    std::size_t published = 0, abandoned = 0;
    std::array<ColumnLine, kReadingCount> lines;
    std::array<double, kReadingCount> lo{}, hi{};
    // Alarm bands by row of the alarm table, and each alarm's open one.
    std::vector<std::vector<ColumnBand>> bands;
    std::vector<bool> open;
    std::vector<std::int64_t> open_from, open_last;
    bool any = false;
    std::int64_t previous_ms = 0;
    // The first abandoned round of each column that is not covered; -1 for none.
    std::vector<std::int64_t> marks;

    std::int64_t column(std::int64_t ms) const {
        const double c = std::floor(layout.x(ms) - kLeft);
        return static_cast<std::int64_t>(std::clamp(c, 0.0, static_cast<double>(kPlotColumns - 1)));
    }
    void band(std::size_t a, std::int64_t from_ms, std::int64_t to_ms) {
        const auto [x0, x1] = band_span(layout, from_ms, to_ms);
        std::vector<ColumnBand>& list = bands[a];
        if (!list.empty() && x0 - list.back().x1 < 1) {
            list.back().to_ms = std::max(list.back().to_ms, to_ms);
            list.back().x1 = std::max(list.back().x1, x1);
        } else {
            list.push_back({from_ms, to_ms, x0, x1});
        }
    }
    // Periods of a kind that less than a pixel keeps apart, as one.
    void merge_periods() {
        std::vector<PlotPeriod>& p = frame.periods;
        std::stable_sort(p.begin(), p.end(), [](const PlotPeriod& a, const PlotPeriod& b) {
            return a.kind != b.kind ? a.kind < b.kind : a.from_ms < b.from_ms;
        });
        std::vector<PlotPeriod> merged;
        for (const PlotPeriod& q : p) {
            if (!merged.empty() && merged.back().kind == q.kind &&
                layout.x(q.from_ms) - layout.x(merged.back().to_ms) < 1)
                merged.back().to_ms = std::max(merged.back().to_ms, q.to_ms);
            else
                merged.push_back(q);
        }
        p = std::move(merged);
    }
};

PlotColumns::PlotColumns(const PlotData& frame, const PlotSpan& span) : state_(new State) {
    State& st = *state_;
    st.frame.title = frame.title;
    st.frame.since_ms = frame.since_ms;
    st.frame.until_ms = frame.until_ms;
    st.frame.has_since = frame.has_since;
    st.frame.has_until = frame.has_until;
    st.frame.names = frame.names;
    st.frame.units = frame.units;
    set_time_axis(st.layout, st.frame, span.rounds > 0, span.first_ms, span.last_ms, span.typical_ms);
    st.lo.fill(std::numeric_limits<double>::infinity());
    st.hi.fill(-std::numeric_limits<double>::infinity());
    st.bands.resize(glacio::kAlarmCount);
    st.open.assign(glacio::kAlarmCount, false);
    st.open_from.assign(glacio::kAlarmCount, 0);
    st.open_last.assign(glacio::kAlarmCount, 0);
    st.marks.assign(kPlotColumns, -1);
}

PlotColumns::~PlotColumns() { delete state_; }

void PlotColumns::add(const PlotRound& r, bool covered) {
    State& st = *state_;
    const std::int64_t typical = st.layout.typical;
    const bool apart = st.any && typical > 0 && r.time_ms - st.previous_ms > 3 * typical;
    const std::int64_t col = st.column(r.time_ms);
    (r.published ? st.published : st.abandoned) += 1;
    if (!r.published && !covered && st.marks[static_cast<std::size_t>(col)] < 0)
        st.marks[static_cast<std::size_t>(col)] = r.time_ms;
    // The lines, as draw_reading() draws them.
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        ColumnLine& line = st.lines[i];
        if (!r.published || !std::isfinite(r.readings[i])) {
            line.broken = line.any;
            continue;
        }
        if (line.any && typical > 0 && r.time_ms - line.last_ms > 3 * typical) line.broken = true;
        const double v = r.readings[i];
        st.lo[i] = std::min(st.lo[i], v);
        st.hi[i] = std::max(st.hi[i], v);
        line.add(r.time_ms, v, col);
    }
    // The alarm bands, as draw_lane() finds them.
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a) {
        const bool active = r.published && a < r.alarms.size() && r.alarms[a];
        if (st.open[a]) {
            if (active && !apart) {
                st.open_last[a] = r.time_ms;
                continue;
            }
            st.band(a, st.open_from[a], !apart ? r.time_ms : st.open_last[a] + typical);
            st.open[a] = false;
        }
        if (active) {
            st.open[a] = true;
            st.open_from[a] = st.open_last[a] = r.time_ms;
        }
    }
    st.any = true;
    st.previous_ms = r.time_ms;
}

void PlotColumns::add(const PlotPeriod& period) {
    state_->frame.periods.push_back(period);
    // However many there are, those a pixel apart are few.
    if (state_->frame.periods.size() > 4 * kPlotColumns) state_->merge_periods();
}

std::string PlotColumns::svg() {
    State& st = *state_;
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a)
        if (st.open[a]) {
            st.band(a, st.open_from[a], st.open_last[a] + st.layout.typical);
            st.open[a] = false;
        }
    for (ColumnLine& line : st.lines) line.finish();
    st.merge_periods();
    std::stable_sort(st.frame.periods.begin(), st.frame.periods.end(),
                     [](const PlotPeriod& a, const PlotPeriod& b) { return a.from_ms < b.from_ms; });

    Layout& l = st.layout;
    std::vector<std::pair<double, double>> ranges;
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        if (f.kind != glacio::FieldKind::Float) continue;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = first_reading(f); i < first_reading(f) + f.count; ++i) {
            lo = std::min(lo, st.lo[i]);
            hi = std::max(hi, st.hi[i]);
        }
        ranges.emplace_back(lo, hi);
    }
    std::vector<std::size_t> lanes;
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a)
        if (!st.bands[a].empty()) lanes.push_back(a);
    set_panels(l, ranges, std::move(lanes));

    SvgWriter s;
    draw_head(s, st.frame, l, st.published, st.abandoned);
    for (const Panel& panel : l.panels) draw_frame(s, st.frame, panel);
    draw_periods(s, st.frame.periods, l);
    s.element("g").attr("class", "readings").open();
    for (const Panel& panel : l.panels) {
        for (std::size_t i = panel.first; i < panel.first + panel.count; ++i) {
            open_series(s, i);
            std::vector<std::pair<double, double>> run;
            for (const std::vector<SeriesPoint>& piece : st.lines[i].done) {
                run.clear();
                for (const SeriesPoint& p : piece)
                    run.emplace_back(l.x(static_cast<std::int64_t>(p.time)), panel.y(p.value));
                draw_run(s, i, run);
            }
            s.close();
        }
        draw_legend(s, st.frame, panel);
    }
    s.close();
    for (const std::int64_t t : st.marks)
        if (t >= 0) draw_abandoned_mark(s, l, t);
    draw_alarms(s, l, [&](std::size_t a, const glacio::AlarmRow& row, double y) {
        for (const ColumnBand& b : st.bands[a]) draw_band(s, row, y, b.x0, b.x1, b.from_ms, b.to_ms);
    });
    draw_time_axis(s, l);
    draw_key(s, l);
    return s.finish();
}

}  // namespace tool
