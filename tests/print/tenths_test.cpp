// put_tenths() against what it replaces, snprintf("%.1f") of the value
// rounded to tenths, byte for byte: every kind of float the unit can send,
// scaled values, and the doubles at the edges of its whole-number path.
#include "host/print/tenths.h"
#include "tests/support/sweep.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tool {
namespace {

std::string by_snprintf(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::round(v * 10.0) / 10.0);
    return buf;
}

// The first value whose text differs, and both texts; "" when none.
template <typename Next>
std::string first_difference(std::size_t count, Next&& next) {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = next();
        const std::string want = by_snprintf(v);
        const std::string got = tenths_text(v);
        if (got != want) {
            char hex[64];
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            std::snprintf(hex, sizeof hex, "%a (bits %016llx)", v,
                          static_cast<unsigned long long>(bits));
            return std::string(hex) + ": \"" + got + "\", snprintf \"" + want + "\"";
        }
    }
    return "";
}

TEST(Tenths, EdgeCasesAsSnprintfWritesThem) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> edges = {0.0, -0.0, 0.04, -0.04, 0.05, -0.05, 0.049999999, -0.049999999,
                                 0.05000001, 0.15, 0.25, 0.35, -0.25, 0.95, 9.95, 99.95, 1.0,
                                 -1.0, 23.5, -273.15, 1e13, 99999999999999.9, 1e14, -1e14,
                                 1e14 - 0.05, 999999999999999.0, 1e15, 1e16, 1e22, 1e29, 1e30,
                                 3.4028234663852886e38, -3.4028234663852886e38, DBL_MAX, -DBL_MAX,
                                 DBL_MIN, -DBL_MIN, 4.9e-324, -4.9e-324, inf, -inf, nan, -nan,
                                 static_cast<double>(FLT_MAX), static_cast<double>(FLT_MIN),
                                 static_cast<double>(std::numeric_limits<float>::denorm_min())};
    // Either side of each: the doubles next to a half-tenth and to the limits.
    for (std::size_t i = 0, n = edges.size(); i < n; ++i) {
        edges.push_back(std::nextafter(edges[i], inf));
        edges.push_back(std::nextafter(edges[i], -inf));
    }
    for (double v : edges) EXPECT_EQ(tenths_text(v), by_snprintf(v)) << v;
}

TEST(Tenths, EveryKindOfFloatAsSnprintfWritesIt) {
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<std::uint32_t> bits;
    EXPECT_EQ(first_difference(test_support::swept(2'000'000),
                               [&] {
                                   const std::uint32_t b = bits(rng);
                                   float f;
                                   std::memcpy(&f, &b, sizeof f);
                                   return static_cast<double>(f);
                               }),
              "");
}

TEST(Tenths, ScaledReadingsAndAnyDoubleAsSnprintfWritesThem) {
    std::mt19937_64 rng(18122026);
    std::uniform_int_distribution<std::uint64_t> bits;
    // Any bit pattern: mostly very small or very large.
    EXPECT_EQ(first_difference(test_support::swept(500'000),
                               [&] {
                                   const std::uint64_t b = bits(rng);
                                   double d;
                                   std::memcpy(&d, &b, sizeof d);
                                   return d;
                               }),
              "");
    // What a unit sends (tenths as floats) times a scale.
    std::uniform_int_distribution<int> tenth(-100'000'000, 100'000'000);
    std::uniform_real_distribution<double> scale(-1000.0, 1000.0);
    EXPECT_EQ(first_difference(test_support::swept(500'000),
                               [&] {
                                   const float v = static_cast<float>(tenth(rng) / 10.0);
                                   return static_cast<double>(v) * scale(rng);
                               }),
              "");
    // Around the largest value written from its whole number of tenths.
    std::uniform_real_distribution<double> exponent(12.0, 17.0);
    EXPECT_EQ(first_difference(test_support::swept(500'000),
                               [&] {
                                   const double v = std::pow(10.0, exponent(rng));
                                   return bits(rng) % 2 == 0 ? v : -v;
                               }),
              "");
}

}  // namespace
}  // namespace tool
