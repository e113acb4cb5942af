#include "host/http/metrics.h"

#include <cmath>

namespace tool {

std::vector<std::string> history_series() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kReadingCount; ++i) out.push_back(reading_name(i));
    return out;
}

void ChartHistory::add(double time, const Readings& readings) {
    if (!buckets_.empty() && time < buckets_.back().last) return;
    const std::int64_t index = clock_.index(time);
    if (buckets_.empty() || buckets_.back().index != index) {
        buckets_.emplace_back();
        buckets_.back().index = index;
        buckets_.back().first = time;
    }
    Bucket& b = buckets_.back();
    b.last = time;
    for (std::size_t i = 0; i < kReadingCount; ++i) b.readings[i].add(time, readings[i]);
    while (buckets_.front().last < time - kSeconds) buckets_.pop_front();
}

std::vector<HistoryPoint> ChartHistory::points() const {
    std::vector<HistoryPoint> out;
    out.reserve(2 * buckets_.size());
    for (const Bucket& b : buckets_) {
        HistoryPoint early{b.first, std::vector<float>(kReadingCount)};
        HistoryPoint late{b.last, std::vector<float>(kReadingCount)};
        bool flat = true;
        for (std::size_t i = 0; i < kReadingCount; ++i) {
            SeriesPoint p[2];
            const std::size_t n = b.readings[i].extremes(p);
            early.values[i] = n == 0 ? NAN : static_cast<float>(p[0].value);
            late.values[i] = n == 0 ? NAN : static_cast<float>(p[n - 1].value);
            flat = flat && n < 2;
        }
        out.push_back(std::move(early));
        if (!flat) out.push_back(std::move(late));
    }
    return out;
}

}  // namespace tool
