// Which Modbus unit id answers for each unit: its "modbus_id", else its
// address; two units of a run never share one.
#pragma once

#include "host/options/options.h"

#include <string>
#include <vector>

namespace tool::modbus {

int unit_id(const UnitOptions& unit);

// "" when every unit of `lines` has an id of its own; else one line naming
// two units with the same id and the fix.
std::string unit_id_clash(const std::vector<LineOptions>& lines);

}  // namespace tool::modbus
