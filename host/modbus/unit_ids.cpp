#include "host/modbus/unit_ids.h"

#include <map>

namespace tool::modbus {

namespace {

// "unit hall (lines[0], address 1)".
std::string described(const UnitOptions& u, std::size_t line) {
    return "unit " + (u.name.empty() ? std::to_string(u.address) : u.name) + " (lines[" +
           std::to_string(line) + "], address " + std::to_string(u.address) + ")";
}

}  // namespace

int unit_id(const UnitOptions& unit) { return unit.modbus_id.value_or(unit.address); }

std::string unit_id_clash(const std::vector<LineOptions>& lines) {
    std::map<int, std::string> seen;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const UnitOptions& u : lines[i].units) {
            const int id = unit_id(u);
            if (id < 1 || id > 247)
                return described(u, i) +
                       " has no Modbus unit id from 1 to 247; give it a \"modbus_id\" in the "
                       "configuration";
            const auto [at, fresh] = seen.emplace(id, described(u, i));
            if (!fresh)
                return at->second + " and " + described(u, i) + " both have Modbus unit id " +
                       std::to_string(id) +
                       "; give one of them a \"modbus_id\" in the configuration";
        }
    return {};
}

}  // namespace tool::modbus
