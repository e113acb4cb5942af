// The scales of a plot: round steps for the value and time axes, and
// times as local time text.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tool::svg_plot {

// `ms` since 1970 in local time.
std::tm local(std::int64_t ms);
// `ms` in local time as strftime() writes `format`.
std::string format_time(std::int64_t ms, const char* format);
// "UTC+01:00": local time's offset at `ms`.
std::string utc_offset(std::int64_t ms);

// Round steps for an axis of values: ~5 ticks over a span of values.
double value_step(double span);
// The decimals the ticks of a value_step() need.
int step_places(double step);
// Steps of the time axis, from a second to a week: at most 8 ticks.
std::int64_t time_step(std::int64_t span_ms);

}  // namespace tool::svg_plot
