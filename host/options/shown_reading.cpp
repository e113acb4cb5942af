#include "host/options/shown_reading.h"

#include "host/record/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace tool {

namespace {

// The places of a shortest scientific text ("-2.35e+01"): its digits after
// the first, less its exponent.
int places_of_scientific(const char* begin, const char* end) {
    const char* e = std::find(begin, end, 'e');
    int digits = 0;
    for (const char* p = begin; p != e; ++p) digits += *p >= '0' && *p <= '9';
    int exponent = 0;
    if (e != end) std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    return std::max(0, digits - 1 - exponent);
}

constexpr int kDigits = 15;  // what a double's text holds for sure

// The powers of ten a double holds exactly.
constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// `x` rounded to kDigits significant digits.
double to_digits(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*e", kDigits - 1, x);
    return std::strtod(buf, nullptr);
}

}  // namespace

int decimal_places(double v) {
    if (!std::isfinite(v)) return 0;
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return places_of_scientific(buf, r.ptr);
}

int decimal_places(float v) {
    if (!std::isfinite(v)) return 0;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return places_of_scientific(buf, r.ptr);
}

namespace {

// shown_value(), and its digits where they are known.
double shown(float v, double scale, int scale_places, long long& units, int& places) {
    places = -1;
    if (!std::isfinite(v)) return static_cast<double>(v) * scale;
    long long tenths = 0;
    const bool on_tenths = reading_tenths(v, tenths);
    // reading_value() as it takes a reading of tenths.
    const double reading = !on_tenths    ? reading_value(v)
                           : tenths == 0 ? static_cast<double>(v)
                                         : static_cast<double>(tenths) / 10;
    int reading_places = 0;
    if (on_tenths) {
        reading_places = tenths % 10 != 0;
        units = reading_places != 0 ? tenths : tenths / 10;
    } else {
        reading_places = decimal_places(v);
    }
    if (scale == 1) {
        if (on_tenths) places = reading_places;
        return reading;
    }
    const double x = reading * scale;
    if (!std::isfinite(x)) return x;
    // The exact product of two decimals has the places of both; held in
    // kDigits digits, its double rounds back to it (the product's error is
    // a few units in its last binary place, far below half a unit of the
    // last decimal one). A product of more digits is cut to kDigits.
    int p = reading_places + scale_places;
    if (p < static_cast<int>(std::size(kPowers)) && std::fabs(x) * kPowers[p] < 1e15) {
        units = static_cast<long long>(std::round(x * kPowers[p]));
    } else {
        if (x == 0) return x;
        p = std::min(p, kDigits - (static_cast<int>(std::floor(std::log10(std::fabs(x)))) + 1));
        if (p < 0 || p >= static_cast<int>(std::size(kPowers))) return to_digits(x);
        const double u = std::round(x * kPowers[p]);
        // log10() may put the whole digits one off at a power of ten.
        if (std::fabs(u) >= 1e15) return to_digits(x);
        units = static_cast<long long>(u);
    }
    places = p;
    // -0 keeps its sign, as the reading's product had it.
    return units == 0 ? x * 0 : static_cast<double>(units) / kPowers[p];
}

}  // namespace

double shown_value(float v, double scale, int scale_places) {
    long long units = 0;
    int places = 0;
    return shown(v, scale, scale_places, units, places);
}

bool decimal_units(double v, int places, long long& units) {
    if (!std::isfinite(v)) return false;
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* end = r.ptr;
    const bool negative = buf[0] == '-';
    const char* e = std::find(static_cast<const char*>(buf), end, 'e');
    char digits[24];
    int count = 0;
    for (const char* p = buf + negative; p != e; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    // The digits of the whole units, then the one that rounds them.
    const int whole = exponent + places + 1;
    if (whole > 18) return false;
    long long u = 0;
    for (int i = 0; i < whole; ++i) u = u * 10 + (i < count ? digits[i] - '0' : 0);
    if (whole >= 0 && whole < count && digits[whole] >= '5') ++u;
    units = negative ? -u : u;
    return true;
}

void append_shown_number(std::string& out, double v, std::string_view none) {
    if (!std::isfinite(v)) {
        out.append(none);
        return;
    }
    char buf[40];
    const char* end =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, kDigits).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_shown_number(std::string& out, const ShownReading& r, std::string_view none) {
    // The digits as 15 significant digits print them: fixed, down to 10^-4.
    if (r.places < 0 || (r.units != 0 && std::fabs(r.value) < 1e-4)) {
        append_shown_number(out, r.value, none);
        return;
    }
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    unsigned long long u = static_cast<unsigned long long>(r.units < 0 ? -r.units : r.units);
    int places = r.places;
    while (places > 0 && u % 10 == 0) u /= 10, --places;
    if (places == 0) *--p = '0', *--p = '.';
    for (int n = 0; n < places || u != 0 || n <= places; ++n) {
        if (n == places && n != 0) *--p = '.';
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    if (std::signbit(r.value)) *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
}

ShownReadings::ShownReadings(const FieldLabels& fields) {
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        Entry& e = entries_[i];
        e.key = reading_name(i);
        const FieldLabel* l = field_label(fields, e.key);
        if (l == nullptr) continue;
        e.labelled = any_ = true;
        e.name = l->name;
        e.unit = l->unit;
        e.scale = l->scale;
        e.scale_places = decimal_places(l->scale);
    }
}

ShownReading ShownReadings::reading(std::size_t i, float v) const {
    const Entry& e = entries_[i];
    ShownReading r;
    r.key = e.key;
    r.name = e.name;
    r.unit = e.unit;
    r.labelled = e.labelled;
    r.scaled = e.scale != 1;
    r.sent = v;
    r.value = shown(v, e.scale, e.scale_places, r.units, r.places);
    return r;
}

std::array<ShownReading, kReadingCount> ShownReadings::readings(const Readings& values) const {
    std::array<ShownReading, kReadingCount> out;
    for (std::size_t i = 0; i < kReadingCount; ++i) out[i] = reading(i, values[i]);
    return out;
}

}  // namespace tool
