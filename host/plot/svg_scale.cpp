#include "host/plot/svg_scale.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace tool::svg_plot {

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
    std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+',
                  std::labs(minutes) / 60, std::labs(minutes) % 60);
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
    constexpr std::int64_t steps[] = {s,     2 * s, 5 * s,  10 * s, 15 * s, 30 * s, m,
                                      2 * m, 5 * m, 10 * m, 15 * m, 30 * m, h,      2 * h,
                                      3 * h, 6 * h, 12 * h, d,      2 * d,  7 * d};
    for (const std::int64_t step : steps)
        if (span_ms / step <= 8) return step;
    return steps[std::size(steps) - 1] * (span_ms / (8 * steps[std::size(steps) - 1]) + 1);
}

}  // namespace tool::svg_plot
