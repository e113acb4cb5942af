// A reading series cut into buckets of time: of the points that fall in a
// bucket only the lowest and the highest are kept, with their times. A line
// drawn through those two of every bucket, in time order, covers on a chart
// what a line through all the points covers when a bucket is no wider than
// a pixel column: the column's whole span from its lowest to its highest
// value, and the way from one column to the next. A spike that lasted one
// round stays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tool {

struct SeriesPoint {
    double time = 0;
    double value = 0;
};

// One bucket of one series. Points that are no number (NaN, infinities)
// are not points of the line and leave the bucket as it was.
class SeriesBucket {
public:
    // Points come in time order: of equal values the first is kept.
    void add(double time, double value) {
        if (!std::isfinite(value)) return;
        if (count_ == 0 || value < low_.value) low_ = {time, value};
        if (count_ == 0 || value > high_.value) high_ = {time, value};
        ++count_;
    }

    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    const SeriesPoint& low() const { return low_; }
    const SeriesPoint& high() const { return high_; }

    // The points a line through the bucket passes, in time order: the
    // lowest and the highest, or the one point when they are the same (a
    // bucket of one point, or of one value throughout). Writes 0 to 2
    // points to `out` and returns how many.
    std::size_t extremes(SeriesPoint out[2]) const;

private:
    std::size_t count_ = 0;
    SeriesPoint low_, high_;
};

// Time cut into buckets of `width` from `origin`: bucket k holds the times
// from origin + k * width up to, not including, the next bucket's. Its
// number may be negative, before the origin.
struct BucketClock {
    double origin = 0;
    double width = 1;
    std::int64_t index(double time) const {
        return static_cast<std::int64_t>(std::floor((time - origin) / width));
    }
};

}  // namespace tool
