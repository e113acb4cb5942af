// The shipped Grafana dashboard against a real Prometheus scraping a real
// run: its variables find the run and its unit, and every panel's every
// query, with the variables put in as Grafana puts them, returns data. The
// run has every sink with a session of its own: one with a real broker,
// one whose AgentX master is not there (the run trying again).
#include "tests/support/broker.h"
#include "tests/support/listening_run.h"
#include "tests/support/metric_stores.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

namespace e2e {
namespace {

Json::Value dashboard() {
    std::ifstream in(GLACIO_DEPLOY_DIR "/grafana/glacio-dashboard.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

// Every panel that is not a row, rows' own panels included.
void panels_of(const Json::Value& list, std::vector<Json::Value>& out) {
    for (const Json::Value& p : list) {
        if (p["type"].asString() == "row") panels_of(p["panels"], out);
        else out.push_back(p);
    }
}

// `text` with each variable replaced by its value, as `$name` or `${name}`.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
    // Longer names first, so that `$unit` is not taken out of `$units`.
    std::vector<std::pair<std::string, std::string>> ordered(values.begin(), values.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [name, value] : ordered)
        for (const std::string& form : {"${" + name + "}", "$" + name})
            for (std::size_t at = text.find(form); at != std::string::npos;
                 at = text.find(form, at + value.size()))
                text.replace(at, form.size(), value);
    return text;
}

// A multi-value variable's values as Grafana's Prometheus data source puts
// them into a query: alternatives of a regex, each escaped, inside a
// PromQL string.
std::string as_regex(const std::set<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
        out += out.empty() ? "" : "|";
        for (const char c : v) {
            if (std::strchr(".+*?^$()[]{}|\\", c) != nullptr) out += "\\\\";
            out += c;
        }
    }
    return values.size() > 1 ? "(" + out + ")" : out;
}

TEST(Dashboard, EveryPanelsQueriesReturnDataFromARealPrometheus) {
    if (!have_program("prometheus") || !have_program("mosquitto"))
        GTEST_SKIP() << "no prometheus or mosquitto (Debian packages prometheus, mosquitto; "
                        "scripts/deps.sh installs them)";
    const Json::Value d = dashboard();
    ASSERT_TRUE(d.isObject());

    // A data source chosen when the dashboard is opened, used by every panel
    // and every query.
    const Json::Value& variables = d["templating"]["list"];
    std::map<std::string, Json::Value> by_name;
    for (const Json::Value& v : variables) by_name[v["name"].asString()] = v;
    ASSERT_EQ(by_name.count("datasource"), 1u);
    EXPECT_EQ(by_name["datasource"]["type"].asString(), "datasource");
    EXPECT_EQ(by_name["datasource"]["query"].asString(), "prometheus");
    std::vector<Json::Value> panels;
    panels_of(d["panels"], panels);
    ASSERT_FALSE(panels.empty());
    for (const Json::Value& p : panels) {
        EXPECT_EQ(p["datasource"]["uid"].asString(), "${datasource}") << p["title"].asString();
        ASSERT_FALSE(p["targets"].empty()) << p["title"].asString();
        for (const Json::Value& t : p["targets"])
            EXPECT_EQ(t["datasource"]["uid"].asString(), "${datasource}") << p["title"].asString();
    }

    // Two readings named by the site's fields, one of them scaled; the
    // others by their keys.
    const TempFile fields("dashboard_fields.json",
                          R"({"analog_42[0]": {"name": "return air", "unit": "°C"},
                              "analog_42[2]": {"name": "supply pressure", "unit": "bar", "scale": 0.1}})");
    const int broker_port = free_port();
    const TempFile broker_conf(
        "dashboard_broker.conf",
        broker_listener(broker_port) + "allow_anonymous true\npersistence false\n");
    const auto broker = start_mosquitto(broker_conf.path(), broker_port);
    const TempFile no_master("dashboard_no_master", "");
    std::remove(no_master.path().c_str());
    std::vector<std::string> args{"--fields", fields.path(), "--mqtt",
                                  "mqtt://127.0.0.1:" + std::to_string(broker_port)};
    // A build without the SNMP subagent has no AgentX session to draw.
#ifdef GLACIO_HAVE_SNMP
    args.insert(args.end(), {"--agentx", no_master.path()});
    const bool agentx = true;
#else
    const bool agentx = false;
#endif
    ListeningRun run("dashboard", R"({"readings": {"analog_42": [21.5, 40.0, 18.0]},
                                      "alarms": ["glacio8000_17", "glacio8000_7"]})",
                     args);
    ASSERT_NE(run.port(), 0);
    const std::string instance = "127.0.0.1:" + std::to_string(run.port());
    const Prometheus prometheus(scraping({run.port()}));
    ASSERT_TRUE(prometheus.ready(20000)) << prometheus.log();
    ASSERT_TRUE(prometheus.wait_for("glacio_unit_up", instance, "1", 15000)) << prometheus.log();
    EXPECT_TRUE(prometheus.wait_for("glacio_mqtt_connected", instance, "1", 15000))
        << run.process().err();
    if (agentx) {
        EXPECT_TRUE(prometheus.wait_for("glacio_agentx_connected", instance, "0", 15000))
            << run.process().err();
    }

    // The variables in their order, each query's values feeding the next
    // ones: `label_values(SELECTOR, LABEL)` is LABEL of SELECTOR's series.
    std::map<std::string, std::string> values{{"datasource", "prometheus"},
                                              {"__rate_interval", "15s"},
                                              {"__interval", "15s"},
                                              {"__range", "1h"}};
    const std::regex label_values(R"(^label_values\((.*),\s*([A-Za-z_][A-Za-z0-9_]*)\)$)");
    std::map<std::string, std::set<std::string>> found;
    for (const Json::Value& v : variables) {
        if (v["type"].asString() != "query") continue;
        const std::string name = v["name"].asString();
        std::smatch m;
        const std::string q = v["query"]["query"].asString();
        ASSERT_TRUE(std::regex_match(q, m, label_values)) << name << ": " << q;
        for (const Json::Value& s : prometheus.result(substitute(m[1], values)))
            found[name].insert(s["metric"][m[2].str()].asString());
        ASSERT_FALSE(found[name].empty()) << name << ": " << q;
        values[name] = as_regex(found[name]);
    }
    EXPECT_EQ(found["instance"], std::set<std::string>{instance});
    EXPECT_EQ(found["unit"].size(), 1u);

    // Counters need a few scrapes in the rate window: wait until every
    // query has data, at most 30 s, then name the ones that have none.
    std::vector<std::pair<std::string, std::string>> queries;
    // The queries whose legends name a reading, with their legends.
    std::vector<std::pair<std::string, std::string>> readings;
    for (const Json::Value& p : panels)
        for (const Json::Value& t : p["targets"]) {
            if (!agentx && t["expr"].asString().find("glacio_agentx_") != std::string::npos)
                continue;
            queries.emplace_back(p["title"].asString() + " " + t["refId"].asString(),
                                 substitute(t["expr"].asString(), values));
            if (t["legendFormat"].asString().find("{{reading}}") != std::string::npos)
                readings.emplace_back(queries.back().second, t["legendFormat"].asString());
        }
    std::vector<std::string> empty;
    test_support::poll_until(
        [&] {
            empty.clear();
            for (const auto& [where, query] : queries) {
                const Json::Value r = prometheus.result(query);
                if (!r.isArray() || r.empty()) empty.push_back(where + ": " + query);
            }
            return empty.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500));
    for (const std::string& e : empty) ADD_FAILURE() << "no data for " << e;

    // The readings' legends as Grafana draws them (a label a series lacks
    // is empty): the site's name and unit where its fields give them, the
    // key elsewhere; the scaled value.
    ASSERT_FALSE(readings.empty()) << "no panel names its readings";
    for (const auto& [query, legend] : readings) {
        SCOPED_TRACE(query);
        std::map<std::string, Json::Value> by_legend;
        for (const Json::Value& series : prometheus.result(query)) {
            std::string shown = legend;
            const std::regex label(R"(\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
            std::smatch m;
            while (std::regex_search(shown, m, label))
                shown.replace(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)),
                              series["metric"][m[1].str()].asString());
            by_legend[shown] = series;
        }
        std::string all;
        for (const auto& [shown, series] : by_legend) all += shown + "\n";
        const std::string at = instance + " ";
        ASSERT_EQ(by_legend.count(at + "return air \u00b0C"), 1u) << all;
        EXPECT_EQ(by_legend[at + "return air \u00b0C"]["value"][1].asString(), "21.5");
        ASSERT_EQ(by_legend.count(at + "supply pressure bar"), 1u) << all;
        EXPECT_EQ(by_legend[at + "supply pressure bar"]["value"][1].asString(), "1.8");
        ASSERT_EQ(by_legend.count(at + "analog_42[1] "), 1u) << all;
        EXPECT_EQ(by_legend[at + "analog_42[1] "]["metric"]["unit_of_measurement"].asString(), "");
        EXPECT_EQ(by_legend.size(), 9u) << "every float reading, each once\n" << all;
    }
}

}  // namespace
}  // namespace e2e
