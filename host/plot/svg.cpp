#include "host/plot/svg.h"

#include "glacio8000/alarms.h"
#include "host/common/text.h"
#include "host/record/alarm_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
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

struct Reading {
    const char* name;
    const char* colour;
};
// One colour per reading, none repeated across the panels.
constexpr Reading kReadings[9] = {
    {"analog_42[0]", "#1f77b4"}, {"analog_42[1]", "#ff7f0e"}, {"analog_42[2]", "#2ca02c"},
    {"analog_47[0]", "#d62728"}, {"analog_47[1]", "#9467bd"}, {"analog_47[2]", "#8c564b"},
    {"analog_47[3]", "#e377c2"}, {"analog_47[4]", "#17becf"}, {"analog_47[5]", "#bcbd22"},
};

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Text for XML: markup characters escaped, control characters, bytes that
// are no UTF-8 and the two noncharacters XML refuses (U+FFFE, U+FFFF)
// replaced, so the file always parses.
std::string xml(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0 || (n == 3 && s.compare(i, 2, "\xEF\xBF") == 0 &&
                       static_cast<unsigned char>(s[i + 2]) >= 0xBE)) {
            out += "\xEF\xBF\xBD";
            i += n == 0 ? 1 : n;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                default: out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
            }
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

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

class Page {
public:
    Page(std::int64_t t0, std::int64_t t1) : t0_(t0), t1_(t1) {}
    double x(std::int64_t ms) const {
        return kLeft + kPlotWidth * static_cast<double>(ms - t0_) / static_cast<double>(t1_ - t0_);
    }
    std::string svg;

private:
    std::int64_t t0_, t1_;
};

struct Panel {
    double top;
    double lo, hi;
    double y(double v) const { return top + kPanel - kPanel * (v - lo) / (hi - lo); }
};

// The range of a panel's readings, widened to whole steps.
Panel panel_for(const PlotData& d, std::size_t first, std::size_t count, double top) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const PlotRound& r : d.rounds)
        if (r.published)
            for (std::size_t i = first; i < first + count; ++i)
                if (std::isfinite(r.readings[i])) {
                    lo = std::min(lo, static_cast<double>(r.readings[i]));
                    hi = std::max(hi, static_cast<double>(r.readings[i]));
                }
    if (!std::isfinite(lo)) lo = 0, hi = 1;
    if (hi - lo < 1e-6) lo -= 1, hi += 1;
    const double step = value_step(hi - lo);
    return {top, std::floor(lo / step) * step, std::ceil(hi / step) * step};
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

void draw_frame(Page& p, const Panel& panel, const char* title) {
    std::string& s = p.svg;
    s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(panel.top) + "\" width=\"" + num(kPlotWidth) +
         "\" height=\"" + num(kPanel) + "\" fill=\"#ffffff\" stroke=\"#999999\"/>\n";
    const double step = value_step(panel.hi - panel.lo);
    for (double v = panel.lo; v <= panel.hi + step / 2; v += step) {
        const double y = panel.y(v);
        s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kLeft + kPlotWidth) +
             "\" y2=\"" + num(y) + "\" stroke=\"#e6e6e6\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", v);
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y + 4) +
             "\" text-anchor=\"end\" class=\"tick\">" + label + "</text>\n";
    }
    s += "<text x=\"18\" y=\"" + num(panel.top + kPanel / 2) + "\" transform=\"rotate(-90 18 " +
         num(panel.top + kPanel / 2) + ")\" text-anchor=\"middle\" class=\"axis\">" + title +
         " (as published)</text>\n";
}

void draw_series(Page& p, const PlotData& d, const Panel& panel, std::size_t first,
                 std::size_t count, std::int64_t typical) {
    std::string& s = p.svg;
    // Each reading: its points joined where no abandoned round falls between
    // them and they are not far apart (runs on other days); a point that
    // stands alone is a dot.
    for (std::size_t i = first; i < first + count; ++i) {
        s += std::string("<g class=\"series\" data-reading=\"") + kReadings[i].name +
             "\" stroke=\"" + kReadings[i].colour + "\" fill=\"none\" stroke-width=\"1.6\">\n";
        std::vector<std::pair<double, double>> run;
        const auto flush = [&] {
            if (run.size() == 1) {
                s += "<circle cx=\"" + num(run[0].first) + "\" cy=\"" + num(run[0].second) +
                     "\" r=\"2.2\" fill=\"" + kReadings[i].colour + "\" stroke=\"none\"/>\n";
            } else if (!run.empty()) {
                s += "<polyline points=\"";
                for (std::size_t k = 0; k < run.size(); ++k)
                    s += (k == 0 ? "" : " ") + num(run[k].first) + "," + num(run[k].second);
                s += "\"/>\n";
            }
            run.clear();
        };
        std::int64_t last = 0;
        for (const PlotRound& r : d.rounds) {
            if (!r.published || !std::isfinite(r.readings[i])) {
                flush();
                continue;
            }
            if (!run.empty() && typical > 0 && r.time_ms - last > 3 * typical) flush();
            run.emplace_back(p.x(r.time_ms), panel.y(r.readings[i]));
            last = r.time_ms;
        }
        flush();
        s += "</g>\n";
    }

    // The legend, beside the panel.
    const double lx = kLeft + kPlotWidth + 16;
    for (std::size_t i = first; i < first + count; ++i) {
        const double y = panel.top + 14 + 20 * static_cast<double>(i - first);
        s += "<line x1=\"" + num(lx) + "\" y1=\"" + num(y) + "\" x2=\"" + num(lx + 22) +
             "\" y2=\"" + num(y) + "\" stroke=\"" + kReadings[i].colour +
             "\" stroke-width=\"3\"/>\n";
        s += "<text x=\"" + num(lx + 28) + "\" y=\"" + num(y + 4) + "\" class=\"legend\">" +
             kReadings[i].name + "</text>\n";
    }
}

}  // namespace

std::string plot_svg(const PlotData& d) {
    // The time axis: the range asked for, else the rounds' own.
    std::int64_t t0 = d.has_since ? d.since_ms : std::numeric_limits<std::int64_t>::max();
    std::int64_t t1 = d.has_until ? d.until_ms : std::numeric_limits<std::int64_t>::min();
    for (const PlotRound& r : d.rounds) {
        if (!d.has_since) t0 = std::min(t0, r.time_ms);
        if (!d.has_until) t1 = std::max(t1, r.time_ms);
    }
    if (t0 > t1) t0 = t1 = d.has_since ? d.since_ms : d.has_until ? d.until_ms : 0;
    if (t1 - t0 < 2000) t0 -= 1000, t1 += 1000;
    // A little room either side, so the first and last points are seen.
    const std::int64_t pad = (t1 - t0) / 50;
    if (!d.has_since) t0 -= pad;
    if (!d.has_until) t1 += pad;
    Page page(t0, t1);

    // The alarms that were active at some round, in table order.
    std::vector<std::size_t> lanes;
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a)
        for (const PlotRound& r : d.rounds)
            if (r.published && a < r.alarms.size() && r.alarms[a]) {
                lanes.push_back(a);
                break;
            }

    const Panel p42 = panel_for(d, 0, 3, kTop);
    const Panel p47 = panel_for(d, 3, 6, kTop + kPanel + kPanelGap);
    const double bands_top = p47.top + kPanel + 24;
    const double lanes_height = kLane * static_cast<double>(std::max<std::size_t>(lanes.size(), 1));
    const double axis_top = bands_top + lanes_height;
    const double height = axis_top + kAxis;

    std::string& s = page.svg;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) + "\">\n";
    s += "<style>text{font-family:'DejaVu Sans',Verdana,Arial,sans-serif;fill:#222222}"
         ".tick{font-size:11px}.axis{font-size:12px}.legend{font-size:12px}"
         ".title{font-size:16px;font-weight:bold}.lane{font-size:11px}</style>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n";
    std::size_t published = 0, abandoned = 0;
    for (const PlotRound& r : d.rounds) (r.published ? published : abandoned) += 1;
    s += "<text x=\"" + num(kLeft) + "\" y=\"26\" class=\"title\">" + xml(d.title) + "</text>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"44\" class=\"axis\">" + std::to_string(published) +
         " published rounds, " + std::to_string(abandoned) + " abandoned, from " +
         format_time(t0 + pad * !d.has_since, "%Y-%m-%d %H:%M:%S") + " to " +
         format_time(t1 - pad * !d.has_until, "%Y-%m-%d %H:%M:%S") + " (" + utc_offset(t0) +
         ")</text>\n";

    const std::int64_t typical = typical_interval(d);
    draw_frame(page, p42, "analog_42");
    draw_frame(page, p47, "analog_47");
    // Stale periods and line losses over the panels and bands, under the lines.
    const double all_top = p42.top, all_bottom = axis_top;
    for (const PlotPeriod& period : d.periods) {
        const double x0 = std::max(page.x(period.from_ms), kLeft);
        const double x1 = std::min(page.x(period.to_ms), kLeft + kPlotWidth);
        if (x1 <= x0) continue;
        const bool stale = period.kind == PlotPeriod::Stale;
        s += std::string("<rect class=\"") + (stale ? "stale" : "line-lost") + "\" x=\"" +
             num(x0) + "\" y=\"" + num(all_top) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
             num(all_bottom - all_top) + "\" fill=\"" + (stale ? "#9e9e9e" : "#ffb74d") +
             "\" fill-opacity=\"0.25\"><title>" + (stale ? "unit stale" : "line lost") + " from " +
             format_time(period.from_ms, "%H:%M:%S") + " to " +
             format_time(period.to_ms, "%H:%M:%S") + "</title></rect>\n";
    }

    s += "<g class=\"readings\">\n";
    draw_series(page, d, p42, 0, 3, typical);
    draw_series(page, d, p47, 3, 6, typical);
    s += "</g>\n";

    // Abandoned rounds: a red mark over both panels.
    for (const PlotRound& r : d.rounds) {
        if (r.published) continue;
        const double x = page.x(r.time_ms);
        s += "<line class=\"abandoned\" x1=\"" + num(x) + "\" y1=\"" + num(p42.top) + "\" x2=\"" +
             num(x) + "\" y2=\"" + num(p47.top + kPanel) +
             "\" stroke=\"#e53935\" stroke-width=\"1\" stroke-dasharray=\"3,3\"/>\n";
    }

    // Alarm bands: active from a published round to the next one.
    s += "<g class=\"alarms\">\n";
    if (lanes.empty())
        s += "<text x=\"" + num(kLeft + 6) + "\" y=\"" + num(bands_top + 14) +
             "\" class=\"lane\">no alarm active</text>\n";
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        const glacio::AlarmRow& row = glacio::kAlarmTable[lanes[lane]];
        const double y = bands_top + kLane * static_cast<double>(lane);
        s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(y + 2) + "\" width=\"" + num(kPlotWidth) +
             "\" height=\"" + num(kLane - 4) + "\" fill=\"#eeeeee\"/>\n";
        const char* colour = row.level <= 2 ? "#c62828" : "#f9a825";
        // A band from the first round that reported the alarm to the first
        // that did not, or that had nothing to say (abandoned), or a gap.
        const auto active = [&](std::size_t i) {
            const PlotRound& r = d.rounds[i];
            return r.published && lanes[lane] < r.alarms.size() && r.alarms[lanes[lane]];
        };
        const auto apart = [&](std::size_t j) {
            return typical > 0 && d.rounds[j].time_ms - d.rounds[j - 1].time_ms > 3 * typical;
        };
        for (std::size_t i = 0; i < d.rounds.size(); ++i) {
            if (!active(i)) continue;
            const PlotRound& r = d.rounds[i];
            std::size_t j = i + 1;
            while (j < d.rounds.size() && active(j) && !apart(j)) ++j;
            const std::int64_t end = j < d.rounds.size() && !apart(j)
                                         ? d.rounds[j].time_ms
                                         : d.rounds[j - 1].time_ms + typical;
            const double x0 = std::max(page.x(r.time_ms), kLeft);
            const double x1 = std::min(std::max(page.x(end), x0 + 1), kLeft + kPlotWidth);
            s += std::string("<rect class=\"alarm\" data-key=\"") + row.key + "\" x=\"" + num(x0) +
                 "\" y=\"" + num(y + 2) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
                 num(kLane - 4) + "\" fill=\"" + colour + "\"><title>" + xml(row.name) + " " +
                 format_time(r.time_ms, "%H:%M:%S") + " to " + format_time(end, "%H:%M:%S") +
                 "</title></rect>\n";
            i = j - 1;
        }
        s += "<text x=\"" + num(kLeft + kPlotWidth + 16) + "\" y=\"" + num(y + 14) +
             "\" class=\"lane\">" + xml(std::string(row.key) + "  " + alarm_label(row)) +
             "</text>\n";
    }
    s += "<text x=\"18\" y=\"" + num(bands_top + lanes_height / 2) + "\" transform=\"rotate(-90 18 " +
         num(bands_top + lanes_height / 2) + ")\" text-anchor=\"middle\" class=\"axis\">alarms</text>\n";
    s += "</g>\n";

    // The time axis, in local time.
    const std::int64_t step = time_step(t1 - t0);
    const char* format = step < 60000 ? "%H:%M:%S" : step < 86400000 ? "%H:%M" : "%m-%d";
    const long offset_ms = local(t0).tm_gmtoff * 1000;
    std::int64_t tick = ((t0 + offset_ms) / step + 1) * step - offset_ms;
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(axis_top + 4) + "\" x2=\"" +
         num(kLeft + kPlotWidth) + "\" y2=\"" + num(axis_top + 4) + "\" stroke=\"#666666\"/>\n";
    for (int n = 0; tick <= t1 && n < 64; tick += step, ++n) {
        const double x = page.x(tick);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(p42.top) + "\" x2=\"" + num(x) + "\" y2=\"" +
             num(axis_top + 8) + "\" stroke=\"#000000\" stroke-opacity=\"0.08\"/>\n";
        s += "<text x=\"" + num(x) + "\" y=\"" + num(axis_top + 22) +
             "\" text-anchor=\"middle\" class=\"tick\">" + format_time(tick, format) + "</text>\n";
    }
    s += "<text x=\"" + num(kLeft + kPlotWidth / 2) + "\" y=\"" + num(axis_top + 44) +
         "\" text-anchor=\"middle\" class=\"axis\">time (" + utc_offset(t0) + "), " +
         format_time(t0, "%Y-%m-%d") + "</text>\n";

    // What the marks mean.
    const double ky = axis_top + 22;
    const double kx = kLeft + kPlotWidth + 16;
    s += "<line x1=\"" + num(kx) + "\" y1=\"" + num(ky - 10) + "\" x2=\"" + num(kx) + "\" y2=\"" +
         num(ky + 2) + "\" stroke=\"#e53935\" stroke-dasharray=\"3,3\"/>\n";
    s += "<text x=\"" + num(kx + 8) + "\" y=\"" + num(ky) + "\" class=\"legend\">abandoned round</text>\n";
    s += "<rect x=\"" + num(kx + 120) + "\" y=\"" + num(ky - 10) +
         "\" width=\"12\" height=\"12\" fill=\"#9e9e9e\" fill-opacity=\"0.4\"/>\n";
    s += "<text x=\"" + num(kx + 136) + "\" y=\"" + num(ky) + "\" class=\"legend\">stale</text>\n";
    s += "<rect x=\"" + num(kx + 180) + "\" y=\"" + num(ky - 10) +
         "\" width=\"12\" height=\"12\" fill=\"#ffb74d\" fill-opacity=\"0.5\"/>\n";
    s += "<text x=\"" + num(kx + 196) + "\" y=\"" + num(ky) + "\" class=\"legend\">line lost</text>\n";
    s += "</svg>\n";
    return s;
}

}  // namespace tool
