// The Prometheus text exposition format (version 0.0.4) and OpenMetrics 1.0,
// written one metric family at a time; what the families say is
// prometheus.cpp's.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// A sample's value as either format writes it: NaN, +Inf, -Inf, or the
// shortest text that reads back as `v`.
std::string double_text(double v);

using Labels = std::vector<std::pair<const char*, std::string>>;

// One metric family at a time, in either format.
class Exposition {
public:
    explicit Exposition(bool openmetrics) : om_(openmetrics) {}

    // `type` is gauge, counter or info. A counter's samples end in _total
    // and an info metric's in _info; in OpenMetrics the family is named
    // without that suffix.
    void family(const std::string& name, const char* type, const char* help,
                const char* unit = nullptr);

    void sample(const Labels& labels, const std::string& value);
    void sample(const Labels& labels, std::uint64_t value) {
        sample(labels, std::to_string(value));
    }

    std::string finish();

private:
    bool om_;
    std::string sample_name_;
    std::ostringstream out_;
};

}  // namespace tool
