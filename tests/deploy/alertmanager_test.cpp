// The shipped Alertmanager configuration on a real Alertmanager: a lost
// line holds back its own units' alerts and no other line's or run's, a unit
// down holds back its flapping, and a unit's alerts come as one group.
#include "tests/support/metric_stores.h"
#include "tests/support/wait.h"

#include <json/writer.h>

#include <optional>
#include <regex>
#include <set>

namespace e2e {
namespace {

std::string alertmanager_yml() {
    std::ifstream in(GLACIO_DEPLOY_DIR "/alertmanager/alertmanager.yml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Alert {
    const char* name;  // what the test calls it
    std::map<std::string, std::string> labels;
    const char* state;  // as Alertmanager gives it: active or suppressed
};

Json::Value as_json(const std::vector<Alert>& alerts) {
    Json::Value out(Json::arrayValue);
    for (const Alert& a : alerts) {
        Json::Value j(Json::objectValue);
        for (const auto& [k, v] : a.labels) j["labels"][k] = v;
        out.append(j);
    }
    return out;
}

// What tells the test's alerts apart.
std::string key_of(const Json::Value& labels) {
    return labels["alertname"].asString() + " " + labels["instance"].asString() + " " +
           labels["unit"].asString() + " " + labels["line"].asString();
}

// Each alert's state by its key.
std::map<std::string, std::string> states(const Alertmanager& am) {
    std::map<std::string, std::string> out;
    const auto r = am.get("/api/v2/alerts");
    if (!r || r->status != 200) return out;
    for (const Json::Value& a : parse(r->body)) out[key_of(a["labels"])] = a["status"]["state"].asString();
    return out;
}

TEST(Alerting, LostLineHoldsBackItsUnitsAndAUnitsAlertsComeTogether) {
    if (!have_program("prometheus-alertmanager"))
        GTEST_SKIP() << "no alertmanager (Debian package prometheus-alertmanager; scripts/deps.sh)";
    // Whatever it notifies goes to a loopback port nobody listens on.
    const std::string config = std::regex_replace(
        alertmanager_yml(), std::regex("( +- url: ).*"),
        "$1http://127.0.0.1:" + std::to_string(free_port()) + "/");
    const Alertmanager am(config);
    ASSERT_TRUE(am.ready(20000)) << am.log();

    using L = std::map<std::string, std::string>;
    const L plant{{"site", "plant-1"}, {"job", "glacio"}};
    const auto with = [&](L more) {
        L l = plant;
        for (const auto& [k, v] : more) l[k] = v;
        return l;
    };
    const std::vector<Alert> alerts = {
        {"line lost",
         with({{"alertname", "GlacioLineLost"},
               {"severity", "critical"},
               {"instance", "ctl1:10071"},
               {"line", "/dev/ttyUSB1"}}),
         "active"},
        {"unit down on the lost line",
         with({{"alertname", "GlacioUnitDown"},
               {"severity", "critical"},
               {"instance", "ctl1:10071"},
               {"unit", "hall"},
               {"line", "/dev/ttyUSB1"}}),
         "suppressed"},
        {"unit flapping on the lost line",
         with({{"alertname", "GlacioUnitFlapping"},
               {"severity", "warning"},
               {"instance", "ctl1:10071"},
               {"unit", "store"},
               {"line", "/dev/ttyUSB1"}}),
         "suppressed"},
        {"unit down on another line",
         with({{"alertname", "GlacioUnitDown"},
               {"severity", "critical"},
               {"instance", "ctl1:10071"},
               {"unit", "01"},
               {"line", "/dev/ttyUSB0"}}),
         "active"},
        {"unit down on another run's line of the same name",
         with({{"alertname", "GlacioUnitDown"},
               {"severity", "critical"},
               {"instance", "ctl2:10071"},
               {"unit", "hall"},
               {"line", "/dev/ttyUSB1"}}),
         "active"},
        {"flapping of a unit down",
         with({{"alertname", "GlacioUnitFlapping"},
               {"severity", "warning"},
               {"instance", "ctl1:10071"},
               {"unit", "01"},
               {"line", "/dev/ttyUSB0"}}),
         "suppressed"},
        {"an alarm of the unit down on another line",
         with({{"alertname", "GlacioAlarmLevel2"},
               {"severity", "critical"},
               {"instance", "ctl1:10071"},
               {"unit", "01"},
               {"key", "glacio8000_17"}}),
         "active"},
    };
    const Json::Value posted = as_json(alerts);
    const auto r = am.post("/api/v2/alerts", Json::FastWriter().write(posted));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer") << am.log();

    // The inhibitor learns of the alerts on its own time: wait for it.
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < alerts.size(); ++i)
        expected[key_of(posted[static_cast<int>(i)]["labels"])] = alerts[i].state;
    std::map<std::string, std::string> got;
    test_support::poll_until([&] { return (got = states(am)) == expected; },
                             std::chrono::seconds(15), std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < alerts.size(); ++i)
        EXPECT_EQ(got[key_of(posted[static_cast<int>(i)]["labels"])], alerts[i].state)
            << alerts[i].name;

    // The unit's critical alerts in one group of its site, run and unit; the
    // dispatcher forms its groups on its own time too.
    const auto group_of_unit = [&am](std::string& body) -> std::optional<Json::Value> {
        const auto groups = am.get("/api/v2/alerts/groups");
        if (!groups || groups->status != 200) return std::nullopt;
        body = groups->body;
        for (const Json::Value& g : parse(groups->body)) {
            const Json::Value& l = g["labels"];
            if (l["unit"].asString() == "01" && l["instance"].asString() == "ctl1:10071" &&
                g["receiver"]["name"].asString() == "glacio-pager" && g["alerts"].size() >= 2)
                return g;
        }
        return std::nullopt;
    };
    std::string body;
    std::optional<Json::Value> group;
    test_support::poll_until([&] { return (group = group_of_unit(body)).has_value(); },
                             std::chrono::seconds(15), std::chrono::milliseconds(200));
    ASSERT_TRUE(group) << body;
    EXPECT_EQ((*group)["labels"]["site"].asString(), "plant-1");
    std::set<std::string> names;
    for (const Json::Value& a : (*group)["alerts"]) names.insert(a["labels"]["alertname"].asString());
    EXPECT_EQ(names, (std::set<std::string>{"GlacioAlarmLevel2", "GlacioUnitDown"}));
}

}  // namespace
}  // namespace e2e
