#include "host/plot/svg_layout.h"

#include "host/plot/svg_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tool::svg_plot {

namespace {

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

}  // namespace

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

}  // namespace tool::svg_plot
