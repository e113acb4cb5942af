// The shipped agent configuration on a real Prometheus in agent mode: it
// scrapes a real run and remote-writes to a real VictoriaMetrics, which
// answers for the readings with their unit and the site of the
// configuration.
#include "tests/support/listening_run.h"
#include "tests/support/metric_stores.h"
#include "tests/support/wait.h"

#include <regex>

namespace e2e {
namespace {

std::string agent_yml() {
    std::ifstream in(GLACIO_DEPLOY_DIR "/prometheus/agent.yml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` with the one line matching `line` replaced by `by`.
std::string replace_line(const std::string& text, const std::string& line, const std::string& by) {
    const std::regex re(line);
    const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                 std::sregex_iterator());
    EXPECT_EQ(n, 1) << "agent.yml: expected one line matching " << line;
    return std::regex_replace(text, re, by);
}

TEST(Fleet, AgentRemoteWritesReadingsWithUnitAndSiteToVictoriaMetrics) {
    if (!have_program("prometheus"))
        GTEST_SKIP() << "no prometheus (Debian package prometheus; scripts/deps.sh installs it)";
    if (!have_program("victoria-metrics"))
        GTEST_SKIP() << "no victoria-metrics (Debian package victoria-metrics; scripts/deps.sh)";
    const std::string shipped = agent_yml();
    std::smatch site;
    ASSERT_TRUE(std::regex_search(shipped, site, std::regex("\n +site: ([A-Za-z0-9_.-]+)\n")))
        << "agent.yml names no site beside its targets";

    const VictoriaMetrics store;
    ASSERT_TRUE(store.ready(20000)) << store.log();
    ListeningRun run("fleet", R"({"readings": {"analog_42": [21.5, 40.0, 18.0]}})");
    ASSERT_NE(run.port(), 0);
    const std::string instance = "127.0.0.1:" + std::to_string(run.port());

    // The shipped file with this run as its target, this store as the
    // central one and a scrape each second.
    std::string config = replace_line(shipped, "( +- targets: ).*", "$1['" + instance + "']");
    config = replace_line(config, "( +- url: ).*", "$1" + store.write_url());
    config = replace_line(config, "( +scrape_interval: ).*", "$011s");
    const PrometheusAgent agent(config);
    ASSERT_TRUE(agent.ready(20000)) << agent.log();

    // The agent's remote writes go out every few seconds.
    Json::Value found;
    test_support::poll_until(
        [&] {
            const Json::Value r = store.result("glacio_reading{field=\"analog_42\",index=\"0\"}");
            if (r.isArray() && !r.empty()) found = r;
            return !found.empty();
        },
        std::chrono::seconds(45), std::chrono::milliseconds(500));
    ASSERT_EQ(found.size(), 1u) << agent.log() << store.log();
    const Json::Value& labels = found[0]["metric"];
    EXPECT_EQ(found[0]["value"][1].asString(), "21.5");
    EXPECT_EQ(labels["unit"].asString(), "1");
    EXPECT_EQ(labels["site"].asString(), site[1].str());
    EXPECT_EQ(labels["instance"].asString(), instance);
    EXPECT_EQ(labels["job"].asString(), "glacio");

    // The run's health travels the same way, site and all.
    EXPECT_TRUE(store.wait_for("up{site=\"" + site[1].str() + "\"}", instance, "1", 15000));
    EXPECT_TRUE(store.wait_for("glacio_unit_up{unit=\"1\"}", instance, "1", 15000));
}

}  // namespace
}  // namespace e2e
