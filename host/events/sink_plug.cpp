#include "host/events/sink_plug.h"

#include "host/common/user_error.h"

#include <algorithm>

namespace tool {

void refuse_label_on_two_units(const std::vector<LineOptions>& lines, const std::string& option) {
    std::vector<std::string> labels;
    for (const LineOptions& line : lines)
        for (const UnitOptions& u : line.units) {
            const std::string label =
                UnitInfo{static_cast<std::uint8_t>(u.address), u.name, {}}.label();
            if (std::find(labels.begin(), labels.end(), label) != labels.end())
                throw UserError(option + ": unit " + label +
                                " is on more than one line; name the units in the configuration");
            labels.push_back(label);
        }
}

}  // namespace tool
