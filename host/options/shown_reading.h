// A reading as every output shows it: its key, the name and unit the site's
// `fields` give it, and its value under the one number rule, shown_value().
// Text lines, JSON Lines, the history listing, the plot, /metrics,
// /api/status, /api/history, MQTT and SNMP all take their readings from
// here, each writing the value in its own syntax.
#pragma once

#include "host/options/options.h"
#include "host/record/reader.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

// The places after the point of `v`'s shortest decimal text: 0 for 30 and
// 3e+20, 1 for 23.5, 4 for 0.3333; 0 for NaN and the infinities.
int decimal_places(double v);
int decimal_places(float v);

// Reading `v` (a float of the record) times `scale`, as a person reads it:
// the product of the reading's shortest decimal text and the scale's, which
// has as many places as the two have together (23.5 x 0.1 is 2.35, 3 x 0.1
// is 0.3, 23.5 x 0.3333 is 7.83255), returned as the double nearest it, so
// that any writer of a double's shortest text or of 15 significant digits
// gives those digits. Where that product needs more than 15 significant
// digits it is rounded to 15. A scale of 1 gives the reading's own text
// (reading_value()); NaN, an infinity or a product past a double's range
// come back as they are. `scale_places` is decimal_places(scale).
double shown_value(float v, double scale, int scale_places);
inline double shown_value(float v, double scale) {
    return shown_value(v, scale, decimal_places(scale));
}

// `v` (a shown value) in units of 10^-places, rounded half away from zero
// from its shortest decimal text, so that 2.35 is 24 tenths and 235
// hundredths whatever its double's binary digits; false for NaN, an
// infinity or more units than an int64_t holds.
bool decimal_units(double v, int places, long long& units);

// `v` as the JSON writer prints a double: 15 significant digits, ".0" after
// a whole number (2.35, 0.3, 235.0, 1e+20); `none` for NaN or an infinity.
void append_shown_number(std::string& out, double v, std::string_view none);

struct ShownReading;
// A reading's value as append_shown_number() writes it, from its digits
// where they are known.
void append_shown_number(std::string& out, const ShownReading& r, std::string_view none);

// Reading `i` of a record as shown.
struct ShownReading {
    std::string_view key;   // "analog_42[0]", reading_name(i)
    std::string_view name;  // the site's name; "" for none
    std::string_view unit;  // the site's unit; "" for none
    bool labelled = false;  // the fields have an entry for it
    bool scaled = false;    // its scale is not 1
    float sent = 0;         // as the record holds it
    double value = 0;       // shown_value(): what every output shows
    // Its digits where the rule knew them: value is units x 10^-places
    // when places >= 0 (|units| < 10^15).
    long long units = 0;
    int places = -1;

    // The name, or the key for a reading without one.
    std::string_view title() const { return name.empty() ? key : name; }
};

// The site's `fields` made ready once for the readings of many records.
class ShownReadings {
public:
    explicit ShownReadings(const FieldLabels& fields = {});

    // Some reading has an entry in the fields.
    bool any() const { return any_; }
    // Reading `i` (< kReadingCount) of value `v`.
    ShownReading reading(std::size_t i, float v) const;
    // Reading `i`'s key, name and unit, without a value.
    ShownReading label(std::size_t i) const { return reading(i, 0); }
    // Every reading of `values`, in the reader's order.
    std::array<ShownReading, kReadingCount> readings(const Readings& values) const;

private:
    struct Entry {
        std::string key, name, unit;
        bool labelled = false;
        double scale = 1;
        int scale_places = 0;
    };
    std::array<Entry, kReadingCount> entries_;
    bool any_ = false;
};

}  // namespace tool
