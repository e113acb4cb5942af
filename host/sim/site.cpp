#include "host/sim/site.h"

#include <algorithm>
#include <set>

namespace sim {

std::vector<Scenario> load_site(const Json::Value& root, const std::string& source,
                                const std::vector<int>& addresses) {
    Json::Value shared = root;
    Json::Value own(Json::objectValue);
    if (root.isObject() && root.isMember("units")) {
        own = root["units"];
        shared.removeMember("units");
        if (!own.isObject())
            throw ScenarioError(source + ": units: expected an object of scenarios by address");
    }
    const Scenario base = load_scenario(shared, source);
    std::vector<int> serve = addresses;
    if (serve.empty()) serve.push_back(base.address);
    std::set<int> keys;
    for (const std::string& key : own.getMemberNames()) {
        const bool digits = !key.empty() && key.size() <= 3 &&
                            std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        const int a = digits ? std::stoi(key) : 0;
        if (a < 1 || a > 254)
            throw ScenarioError(source + ": units." + key + ": not a unit address from 1 to 254");
        keys.insert(a);
        if (std::find(serve.begin(), serve.end(), a) == serve.end()) {
            if (!addresses.empty())
                throw ScenarioError(source + ": units." + key + ": not among the addresses served");
            serve.push_back(a);
        }
    }
    std::vector<Scenario> units;
    for (int a : serve) {
        Scenario s = keys.count(a) != 0
                         ? load_scenario(own[std::to_string(a)], source + ": units." + std::to_string(a))
                         : base;
        s.address = static_cast<std::uint8_t>(a);
        s.baud = base.baud;  // one line, one speed
        units.push_back(std::move(s));
    }
    return units;
}

std::vector<Scenario> load_site_file(const std::string& path, const std::vector<int>& addresses) {
    return load_site(read_json_file(path), path, addresses);
}

}  // namespace sim
