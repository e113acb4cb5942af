// A series' buckets keep what a line through a pixel column must pass: the
// lowest and highest point, in the order they came, whatever else fell in.
#include "host/series/buckets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tool {
namespace {

std::vector<SeriesPoint> extremes_of(const std::vector<double>& values) {
    SeriesBucket b;
    for (std::size_t i = 0; i < values.size(); ++i) b.add(static_cast<double>(i), values[i]);
    SeriesPoint out[2];
    return std::vector<SeriesPoint>(out, out + b.extremes(out));
}

TEST(SeriesBucket, KeepsTheLowestAndHighestInTimeOrder) {
    const double nan = std::nan("");
    const struct {
        const char* what;
        std::vector<double> values;
        std::vector<SeriesPoint> want;
    } cases[] = {
        {"empty", {}, {}},
        {"one point", {20}, {{0, 20}}},
        {"one value throughout: its first point", {20, 20, 20}, {{0, 20}}},
        {"a spike inside", {20, 20, 95, 20, 20}, {{0, 20}, {2, 95}}},
        {"a dip inside, the high later", {20, -40, 21, 22}, {{1, -40}, {3, 22}}},
        {"falling: the high first", {5, 4, 3}, {{0, 5}, {2, 3}}},
        {"ties keep the first of each", {1, 9, 1, 9}, {{0, 1}, {1, 9}}},
        {"no numbers are no points", {nan, 3, INFINITY, -INFINITY, 7, nan}, {{1, 3}, {4, 7}}},
        {"nothing but no numbers", {nan, INFINITY}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<SeriesPoint> got = extremes_of(c.values);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].time, c.want[i].time) << c.what << " point " << i;
            EXPECT_EQ(got[i].value, c.want[i].value) << c.what << " point " << i;
        }
    }
}

// Against the plain answer over random series: the kept points are the
// minimum and maximum and their first times.
TEST(SeriesBucket, MatchesTheMinimumAndMaximumOfRandomSeries) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(1, 40), value(-5, 5);
    for (int n = 0; n < 2000; ++n) {
        std::vector<double> values(static_cast<std::size_t>(length(rng)));
        for (double& v : values) v = value(rng);
        SeriesBucket b;
        for (std::size_t i = 0; i < values.size(); ++i) b.add(static_cast<double>(i), values[i]);
        std::size_t lo = 0, hi = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] < values[lo]) lo = i;
            if (values[i] > values[hi]) hi = i;
        }
        ASSERT_EQ(b.count(), values.size());
        EXPECT_EQ(b.low().time, static_cast<double>(lo));
        EXPECT_EQ(b.high().time, static_cast<double>(hi));
        SeriesPoint out[2];
        const std::size_t k = b.extremes(out);
        ASSERT_EQ(k, lo == hi ? 1u : 2u);
        if (k == 2) {
            EXPECT_LT(out[0].time, out[1].time);
        }
    }
}

TEST(BucketClock, BucketsOfEqualWidthEitherSideOfTheOrigin) {
    const BucketClock c{100, 10};
    const struct {
        double time;
        std::int64_t bucket;
    } cases[] = {{100, 0}, {109.999, 0}, {110, 1}, {99.999, -1}, {90, -1}, {89.9, -2}, {1e6, 99990}};
    for (const auto& k : cases) EXPECT_EQ(c.index(k.time), k.bucket) << k.time;
}

}  // namespace
}  // namespace tool
