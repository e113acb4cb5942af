// A fleet on a real Prometheus server: two runs with --listen, one unit
// healthy and one with an alarm that falls silent, scraped every second on
// loopback and read back through Prometheus' query API.
#include "tests/support/listening_run.h"
#include "tests/support/metric_stores.h"

namespace e2e {
namespace {

TEST(Fleet, PrometheusScrapesTwoRuns) {
    if (!have_program("prometheus"))
        GTEST_SKIP() << "no prometheus (Debian package prometheus; scripts/deps.sh installs it)";
    // At a round each 100 ms of five requests, the faulty unit answers for
    // about eight seconds, then never again.
    ListeningRun hall("hall", R"({"readings": {"analog_42": [21.5, 40.0, 18.0]}})");
    ListeningRun roof("roof", R"({"readings": {"analog_42": [27.3, 55.5, 30.0]},
                                  "alarms": ["glacio8000_17"],
                                  "faults": {"silence": {"after": 400, "requests": 1000000}}})");
    ASSERT_TRUE(hall.port() != 0 && roof.port() != 0);
    const std::string a = "127.0.0.1:" + std::to_string(hall.port());
    const std::string b = "127.0.0.1:" + std::to_string(roof.port());

    const Prometheus prometheus(scraping({hall.port(), roof.port()}));
    ASSERT_TRUE(prometheus.ready(20000)) << prometheus.log();

    // Scraped (with OpenMetrics, which Prometheus asks for first) and up.
    for (const std::string& target : {a, b}) {
        EXPECT_TRUE(prometheus.wait_for("up", target, "1", 10000)) << target << prometheus.log();
        EXPECT_TRUE(prometheus.wait_for("glacio_unit_up", target, "1", 5000)) << target;
    }
    EXPECT_TRUE(prometheus.wait_for(
        "glacio_reading{field=\"analog_42\",index=\"0\"}", a, "21.5", 5000));
    EXPECT_TRUE(prometheus.wait_for(
        "glacio_reading{field=\"analog_42\",index=\"1\"}", b, "55.5", 5000));
    EXPECT_TRUE(prometheus.wait_for("glacio_alarm_active{key=\"glacio8000_17\"}", b, "1", 5000));
    EXPECT_TRUE(prometheus.wait_for("glacio_alarm_active{key=\"glacio8000_17\"}", a, "0", 5000));
    EXPECT_EQ(prometheus.query("glacio_rounds_total{outcome=\"published\"} > bool 0")[a], "1");

    // The faulty unit goes silent: its up drops to 0, the other stays up.
    EXPECT_TRUE(prometheus.wait_for("glacio_unit_up", b, "0", 30000)) << roof.process().out();
    EXPECT_TRUE(prometheus.wait_for("glacio_unit_stale", b, "1", 5000));
    EXPECT_EQ(prometheus.query("glacio_unit_up")[a], "1");
    EXPECT_EQ(prometheus.query("up")[b], "1") << "the run itself is still scraped";
}

}  // namespace
}  // namespace e2e
