// The number rule every output shows a reading by: the decimal product of
// the reading's shortest text and the scale's, in as many places as the two
// have together, at most 15 significant digits.
#include "host/options/shown_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tool {
namespace {

// The value as the JSON writer's style prints it, through the writer from
// the double and through the one from the rule's digits: both must agree.
std::string printed(float v, double scale) {
    const ShownReadings shown({{"analog_42[0]", {"", "", scale}}});
    const ShownReading r = shown.reading(0, v);
    std::string from_digits, from_double;
    append_shown_number(from_digits, r, "null");
    append_shown_number(from_double, r.value, "null");
    EXPECT_EQ(from_digits, from_double) << v << " x " << scale;
    return from_digits;
}

TEST(ShownValue, TheDecimalProductOfTheReadingAndTheScale) {
    const float inf = std::numeric_limits<float>::infinity();
    const float most = std::numeric_limits<float>::max();
    struct Case {
        float value;
        double scale;
        const char* shown;
    };
    const Case cases[] = {
        {3.0f, 0.1, "0.3"},
        {23.5f, 0.1, "2.35"},
        {-23.5f, 0.1, "-2.35"},
        {45.0f, 1, "45.0"},
        {23.5f, 1, "23.5"},
        {-0.0f, 1, "-0.0"},
        {0.0f, 0.1, "0.0"},
        {23.5f, 10, "235.0"},
        {-3.0f, 10, "-30.0"},
        {23.5f, 0.01, "0.235"},
        {3.0f, 0.01, "0.03"},
        {23.5f, 0.3333, "7.83255"},
        {3.0f, 0.3333, "0.9999"},
        {0.1f, 0.1, "0.01"},
        {6553.5f, 0.001, "6.5535"},
        {1234567.8f, 0.001, "1234.5678"},
        {-999999.9f, -0.1, "99999.99"},
        // Not a reading of tenths: the float's shortest text times the scale.
        {23.47f, 1, "23.47"},
        {23.47f, 0.1, "2.347"},
        {0.1f, 0.0001, "1e-05"},
        {1e-30f, 0.1, "1e-31"},
        // More digits than a double's text holds: 15 significant.
        {1.0f, 1.0 / 3, "0.333333333333333"},
        {23.5f, 1.0 / 3, "7.83333333333333"},
        // Huge values keep their digits, as far as a double goes.
        {1e20f, 0.1, "1e+19"},
        {most, 10, "3.4028235e+39"},
        {most, 1e300, "null"},
        {std::nanf(""), 0.1, "null"},
        {inf, -1, "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.value, c.scale), c.shown) << c.value << " x " << c.scale;
}

// The double is the one nearest the decimal, so that a writer of a double's
// shortest text (Prometheus' exposition) gives its digits too.
TEST(ShownValue, IsTheDoubleNearestTheDecimal) {
    EXPECT_EQ(shown_value(3.0f, 0.1), 0.3);
    EXPECT_EQ(shown_value(23.5f, 0.1), 2.35);
    EXPECT_EQ(shown_value(23.5f, 0.3333), 7.83255);
    EXPECT_EQ(shown_value(45.0f, 1), 45.0);
    EXPECT_EQ(shown_value(23.47f, 1), 23.47);
    EXPECT_EQ(shown_value(-std::numeric_limits<float>::infinity(), 0.1),
              -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(shown_value(std::nanf(""), 0.1)));
    EXPECT_TRUE(std::signbit(shown_value(-0.0f, 0.1)));
}

TEST(ShownValue, DecimalPlacesOfTheShortestText) {
    struct Case {
        double v;
        int places;
    };
    for (const Case& c : {Case{0.1, 1}, Case{10, 0}, Case{0.01, 2}, Case{0.3333, 4}, Case{1e20, 0},
                          Case{2.5e-7, 8}, Case{-12.25, 2}, Case{std::nan(""), 0}})
        EXPECT_EQ(decimal_places(c.v), c.places) << c.v;
    EXPECT_EQ(decimal_places(23.5f), 1);
    EXPECT_EQ(decimal_places(0.1f), 1) << "the float's own shortest text, not its double's";
}

}  // namespace
}  // namespace tool
