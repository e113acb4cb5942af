#include "host/series/buckets.h"

namespace tool {

std::size_t SeriesBucket::extremes(SeriesPoint out[2]) const {
    if (count_ == 0) return 0;
    if (low_.time == high_.time && low_.value == high_.value) {
        out[0] = low_;
        return 1;
    }
    // The two in the order they came; a tie of times keeps the lowest first.
    const bool low_first = low_.time <= high_.time;
    out[0] = low_first ? low_ : high_;
    out[1] = low_first ? high_ : low_;
    return 2;
}

}  // namespace tool
