/*
 * Splits one JSON document into a scenario for each unit on the line. The part outside "units" is
 * loaded first as the base; an address with a member of its own gets that member merged over the
 * shared part and loaded afresh, and the others copy the base. The address and line speed are set
 * last, over whatever the merged scenario said.
 */
#include "host/sim/site.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {

// `base` with `own` laid over it member by member: an object merged into an
// object, anything else in place of what `base` had, and null taking the
// member out.
Json::Value merged(Json::Value base, const Json::Value& own) {
    // Arrays count as plain values and are replaced whole. With {"drop": {"every": 3}} as base,
    // {"drop": null, "late": {"every": 2}} leaves only "late".
    if (!base.isObject() || !own.isObject()) return own;
    for (const std::string& name : own.getMemberNames()) {
        const Json::Value& v = own[name];
        if (v.isNull())
            base.removeMember(name);
        else
            base[name] = base.isMember(name) ? merged(base[name], v) : v;
    }
    return base;
}

}  // namespace

std::vector<Scenario> load_site(const Json::Value& root, const std::string& source,
                                const std::vector<int>& addresses) {
    Json::Value shared = root;
    Json::Value own(Json::objectValue);
    if (root.isObject() && root.isMember("units")) {
        own = root["units"];
        // load_scenario() does not list "units" among its members, so it must go before the shared
        // part is loaded.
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
        // At most three digits reach stoi, so it can neither throw nor overflow; other keys become
        // 0 and fail the range check.
        const int a = digits ? std::stoi(key) : 0;
        if (a < 1 || a > 254)
            throw ScenarioError(source + ": units." + key + ": not a unit address from 1 to 254");
        keys.insert(a);
        // An address list from the caller is binding; without one, the keys extend the list.
        if (std::find(serve.begin(), serve.end(), a) == serve.end()) {
            if (!addresses.empty())
                throw ScenarioError(source + ": units." + key + ": not among the addresses served");
            serve.push_back(a);
        }
    }
    std::vector<Scenario> units;
    for (int a : serve) {
        const std::string key = std::to_string(a);
        // A key "02" counts as address 2 above, but the lookup here is for "2" and finds null if
        // only "02" exists.
        if (keys.count(a) != 0 && !own[key].isObject())
            throw ScenarioError(source + ": units." + key + ": expected an object (a scenario)");
        Scenario s = keys.count(a) != 0
                         ? load_scenario(merged(shared, own[key]), source + ": units." + key)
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
