#include "host/run/line_maker.h"

#include "host/run/plan.h"

#include <vector>

namespace tool::run {

MadeLine SystemLines::make(const LineOptions& lo, const wire::LineSettings& settings,
                           const LinkSettings& link, Sinks& events) {
    MadeLine m;
    m.path = lo.port.value_or("");
    if (!lo.port) {
        std::vector<std::string> command{sim_};
        if (!simulated_addresses(lo).empty())
            command.insert(command.end(), {"--address", address_list(lo)});
        if (lo.baud) command.insert(command.end(), {"--baud", std::to_string(*lo.baud)});
        m.sim = std::make_unique<SimProcess>(command, lo.scenario);
        m.path = m.sim->slave_path();
    }
    auto keeper = std::make_shared<LineKeeper>(m.path, settings, events);
    // A line that is not there yet is polled once it appears (open() leaves
    // it down); only one that can never work throws.
    keeper->open();
    m.link = std::make_unique<Link>(keeper->channel(), link, events);
    m.line = std::move(keeper);
    return m;
}

}  // namespace tool::run
