// Many rounds, a pixel column at a time.
#include "glacio8000/alarms.h"
#include "host/plot/svg.h"
#include "host/plot/svg_draw.h"
#include "host/plot/svg_layout.h"
#include "host/plot/svg_writer.h"
#include "host/series/buckets.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tool {

using namespace svg_plot;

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
    std::size_t opened = 0;  // how many are open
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
    set_time_axis(st.layout, st.frame, span.rounds > 0, span.first_ms, span.last_ms,
                  span.typical_ms);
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
    // The alarm bands, as draw_lane() finds them: none to begin or end for a
    // round with no alarm active while none is open, most rounds.
    const bool any_active =
        r.published && std::find(r.alarms.begin(), r.alarms.end(), true) != r.alarms.end();
    for (std::size_t a = 0; (any_active || st.opened > 0) && a < glacio::kAlarmCount; ++a) {
        const bool active = r.published && a < r.alarms.size() && r.alarms[a];
        if (st.open[a]) {
            if (active && !apart) {
                st.open_last[a] = r.time_ms;
                continue;
            }
            st.band(a, st.open_from[a], !apart ? r.time_ms : st.open_last[a] + typical);
            st.open[a] = false;
            --st.opened;
        }
        if (active) {
            st.open[a] = true;
            ++st.opened;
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
    std::stable_sort(
        st.frame.periods.begin(), st.frame.periods.end(),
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
        for (const ColumnBand& b : st.bands[a])
            draw_band(s, row, y, b.x0, b.x1, b.from_ms, b.to_ms);
    });
    draw_time_axis(s, l);
    draw_key(s, l);
    return s.finish();
}

}  // namespace tool
