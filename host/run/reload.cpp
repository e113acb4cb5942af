#include "host/run/reload.h"

#include "host/common/user_error.h"

#include <algorithm>

namespace tool::run {

namespace {

bool same_unit(const PolledUnitKey& polled, const UnitOptions& u) {
    return polled.address == u.address && polled.name == u.name;
}

}  // namespace

Reload plan_reload(const std::vector<PolledLineKey>& polled, const std::vector<LineOptions>& next,
                   const std::vector<std::string>& keys) {
    Reload r;
    r.lines.resize(next.size());
    std::vector<bool> taken(polled.size(), false);
    for (std::size_t i = 0; i < next.size(); ++i) {
        // The first line polled with the key and not kept by another.
        for (std::size_t k = 0; k < polled.size() && !r.lines[i].kept; ++k)
            if (!taken[k] && polled[k].key == keys[i]) {
                taken[k] = true;
                r.lines[i].kept = k;
            }
        if (!r.lines[i].kept) continue;
        const PolledLineKey& l = polled[*r.lines[i].kept];
        if (l.baud_asked != next[i].baud)
            throw UserError("lines[" + std::to_string(i) + "].baud: " + l.path + " is polled at " +
                            std::to_string(l.baud) + " baud; a new speed takes a restart");
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
        LineChange& c = r.lines[i];
        if (!c.kept) continue;
        const std::vector<UnitOptions>& units = next[i].units;
        const std::vector<PolledUnitKey>& was = polled[*c.kept].units;
        for (const PolledUnitKey& u : was) {
            const auto it = std::find_if(units.begin(), units.end(),
                                         [&](const UnitOptions& o) { return same_unit(u, o); });
            c.stays.push_back(it == units.end() ? std::nullopt
                                                : std::optional<std::size_t>(it - units.begin()));
        }
        for (std::size_t j = 0; j < units.size(); ++j)
            if (std::none_of(was.begin(), was.end(),
                             [&](const PolledUnitKey& u) { return same_unit(u, units[j]); }))
                c.joins.push_back(j);
    }
    for (std::size_t k = 0; k < polled.size(); ++k)
        if (!taken[k]) r.dropped.push_back(k);
    return r;
}

}  // namespace tool::run
