// A reading in tenths as the round lines show it: 23.5, -0.0, 1200.0.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// Room put_tenths() needs.
constexpr std::size_t kTenthsRoom = 32;

// Writes snprintf("%.1f", round(v * 10) / 10) into a buffer of 31 characters
// (what does not fit is cut off, as snprintf cuts it), without a
// terminating zero, into out[0 .. kTenthsRoom - 1]; returns the end. The
// tenths are counted as a whole number and written with their decimal point
// put in; only values of 10^14 and more, infinities and NaN go through
// snprintf.
char* put_tenths(char* out, double v);

// The same as a string.
std::string tenths_text(double v);

}  // namespace tool
