#include "host/events/sink_plug.h"

#include <algorithm>

namespace tool {

std::string unit_on_two_lines(const std::vector<LineOptions>& lines) {
    std::vector<std::string> labels;
    for (const LineOptions& line : lines)
        for (const UnitOptions& u : line.units) {
            const std::string label = UnitInfo{static_cast<std::uint8_t>(u.address), u.name, {}}.label();
            if (std::find(labels.begin(), labels.end(), label) != labels.end()) return label;
            labels.push_back(label);
        }
    return {};
}

}  // namespace tool
