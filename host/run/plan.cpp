#include "host/run/plan.h"

#include "host/common/user_error.h"
#include "host/input/json_input.h"
#include "host/sim/site.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace tool::run {

std::vector<int> simulated_addresses(const LineOptions& line) {
    std::vector<int> addresses;
    for (const UnitOptions& u : line.units) addresses.push_back(u.address);
    if (addresses == std::vector<int>{1}) addresses.clear();
    return addresses;
}

std::string address_list(const LineOptions& line) {
    std::string text;
    for (const UnitOptions& u : line.units)
        text += (text.empty() ? "" : ",") + std::to_string(u.address);
    return text;
}

Plan plan_of(std::vector<LineOptions> lines, const RunOptions& o, const SinkPlugs& plugs) {
    if (!o.capture.empty() && lines.size() != 1)
        throw UserError("--capture: a capture holds one line, and this run polls " +
                        std::to_string(lines.size()));
    Plan p;
    p.settings.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineOptions& line = lines[i];
        if (line.port && line.port->empty())
            throw UserError(
                "--port: no port given (name a serial port, or leave --port out to "
                "poll the simulated unit)");
        // A port on two lines could never be held by both: its second line
        // would wait for it for ever.
        for (std::size_t k = 0; k < i && line.port; ++k) {
            std::error_code same_file_error;
            const std::optional<std::string>& other = lines[k].port;
            if (other && (*other == *line.port ||
                          std::filesystem::equivalent(*other, *line.port, same_file_error)))
                throw UserError(*line.port + ": listed on two lines (lines[" + std::to_string(k) +
                                "] and lines[" + std::to_string(i) + "])");
        }
        if (!line.scenario.empty()) sim::load_site_file(line.scenario, simulated_addresses(line));
        for (const UnitOptions& u : line.units)
            p.settings[i].push_back(u.settings.empty()
                                        ? Json::Value(Json::objectValue)
                                        : input::read_json_object_file(u.settings, "settings"));
    }
    for (const auto& plug : plugs)
        if (plug->wanted(o)) plug->check(o, lines);
    p.lines = std::move(lines);
    return p;
}

std::string line_key(const std::vector<LineOptions>& lines, std::size_t i) {
    const LineOptions& line = lines[i];
    if (line.port) return "port " + *line.port;
    const auto same = [&](const LineOptions& other) {
        return !other.port && other.scenario == line.scenario &&
               address_list(other) == address_list(line) && other.baud == line.baud;
    };
    std::size_t before = 0;
    for (std::size_t j = 0; j < i; ++j) before += same(lines[j]) ? 1 : 0;
    return "sim " + std::to_string(before) + " " + address_list(line) + " " +
           std::to_string(line.baud.value_or(0)) + " " + line.scenario;
}

}  // namespace tool::run
