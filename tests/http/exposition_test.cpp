// What /metrics says of a snapshot, in the text format and in OpenMetrics.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/http/metrics.h"
#include "host/options/options.h"
#include "tests/http/metrics_fixture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace tool {
namespace {

// The site's names and units: labels on the readings, the metric names as
// ever; values scaled in the metrics, the status and the history.
TEST(MetricsFields, NamesAndUnitsAsLabelsAndValuesScaled) {
    const UnitInfo u{1, "", "/dev/ttyA"};
    FieldLabels fields;
    fields["analog_42[0]"] = {"return air", "°C", 1};
    fields["analog_42[1]"] = {"", "kPa", 0.5};
    MetricsSink sink({"1", "/p", "", "north", "box", fields}, {{&u, 19200}});
    RoundEvent r;
    r.outcome = RoundEvent::Published;
    r.record = record_with(24, nullptr);
    glacio::store_float(r.record.data() + offsetof(Glacio8000_data_t, analog_42) + 4, 3.0f);
    const double second = 3.0;
    sink.round(Stamp::now(&u), r);
    sink.round_end();
    const Snapshot& s = *sink.snapshot();
    const std::string text = metrics_text(s, false);
    EXPECT_TRUE(has_line(text,
                         "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"0\","
                         "name=\"return air\",unit_of_measurement=\"°C\"} 24"))
        << text;
    EXPECT_TRUE(has_line(text,
                         "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"1\","
                         "unit_of_measurement=\"kPa\"} 1.5"));
    EXPECT_TRUE(has_line(text, "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"2\"} 0"))
        << "a reading the site did not name has its labels as ever";
    const Json::Value st = status_json(s);
    EXPECT_EQ(st["site"].asString(), "north");
    EXPECT_EQ(st["host"].asString(), "box");
    EXPECT_EQ(st["fields"]["analog_42[0]"]["name"].asString(), "return air");
    EXPECT_DOUBLE_EQ(st["units"][0]["readings"]["analog_42"][1].asDouble(), second * 0.5);
    const Json::Value h = parsed(history_text(s, sink.history()));
    EXPECT_DOUBLE_EQ(h["units"][0]["points"][0][2].asDouble(), second * 0.5);
    EXPECT_EQ(h["fields"]["analog_42[1]"]["unit"].asString(), "kPa");
}

TEST_F(MetricsTest, TextFormat) {
    publish(a_, 24.1f, "glacio8000_17");
    abandon(a_);
    sink_.request(Stamp::now(&a_), {1, 0x42, RequestResult::NotSent, "not sent: gone"});
    sink_.frame(Stamp::now(), refused(RefusedReason::BadChecksum));
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    for (const char* line : {
             "glacio_unit_up{unit=\"1\"} 1",
             "glacio_unit_up{unit=\"store\"} 0",
             "glacio_reading{unit=\"1\",field=\"analog_42\",index=\"0\"} 24.1",
             "glacio_reading{unit=\"1\",field=\"analog_47\",index=\"1\"} 30.5",
             "glacio_alarm_active{unit=\"1\",key=\"glacio8000_17\",alarm_id=\"12017\",level=\"2\","
             "label=\"energy-saving card fault\"} 1",
             "glacio_alarm_active{unit=\"1\",key=\"glacio8000_7\",alarm_id=\"12017\",level=\"4\","
             "label=\"filter maintenance due\"} 0",
             "glacio_rounds_total{unit=\"1\",outcome=\"published\"} 1",
             "glacio_rounds_total{unit=\"1\",outcome=\"abandoned\"} 1",
             "glacio_requests_total{unit=\"1\",result=\"not_sent\"} 1",
             "glacio_refused_frames_total{line=\"/dev/ttyA\",reason=\"bad_checksum\"} 1",
             "glacio_unit_info{unit=\"store\",address=\"2\",name=\"store\",port=\"/dev/ttyA\","
             "baud=\"9600\"} 1",
             "# TYPE glacio_rounds_total counter",
             "# TYPE glacio_run_info gauge",
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\nin\n" << text;
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    EXPECT_EQ(text.find("glacio_reading{unit=\"store\""), std::string::npos)
        << "no readings before a unit's first record";
}

TEST_F(MetricsTest, OpenMetricsNamesFamiliesWithoutTheirSuffixAndEnds) {
    publish(a_, 24.1f);
    const std::string text = metrics_text(*sink_.snapshot(), true);
    for (const char* line : {
             "# TYPE glacio_rounds counter",
             "glacio_rounds_total{unit=\"1\",outcome=\"published\"} 1",
             "# TYPE glacio_run info",
             "glacio_run_info{version=\"9.9.9\",plugin=\"/p/plug.so\",plugin_version=\"\"} 1",
             "# UNIT glacio_last_published_round_timestamp_seconds seconds",
         })
        EXPECT_TRUE(has_line(text, line)) << line;
    ASSERT_GE(text.size(), 6u);
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

TEST(MetricsFormat, LabelValuesAreEscaped) {
    const UnitInfo u{1, "", "/dev/tty\"x\\y\nz"};
    MetricsSink sink({"1", "/p/a\"b", ""}, {{&u, 19200}});
    const std::string text = metrics_text(*sink.snapshot(), false);
    EXPECT_NE(text.find("line=\"/dev/tty\\\"x\\\\y\\nz\""), std::string::npos) << text;
    EXPECT_NE(text.find("plugin=\"/p/a\\\"b\""), std::string::npos);
}

TEST(MetricsFormat, AcceptHeader) {
    EXPECT_TRUE(wants_openmetrics(
        "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
        "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
    EXPECT_FALSE(wants_openmetrics("text/plain;version=0.0.4"));
    EXPECT_FALSE(wants_openmetrics(""));
}

// What any daemon's metrics carry: the process as /proc/self says, the
// build, and how the last reload went, as set at that reload.
TEST_F(MetricsTest, TheProcessItsBuildAndItsLastReload) {
    sink_.set_reload(false, 1797600000.5);
    sink_.round_end();
    const std::string text = metrics_text(*sink_.snapshot(), false);
    const auto value = [&](const std::string& name) {
        const std::size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " missing";
            return -1.0;
        }
        return std::stod(text.substr(at + name.size() + 2));
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(value("process_start_time_seconds"), now - 86400);
    EXPECT_LE(value("process_start_time_seconds"), now + 1);
    EXPECT_GE(value("process_open_fds"), 3);
    EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    // A user-mode emulator gives its own process's figures as 0.
    if (!GLACIO_EMULATED) {
        EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
    }
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_EQ(value("glacio_config_last_reload_successful"), 0);
    EXPECT_EQ(value("glacio_config_last_reload_success_timestamp_seconds"), 1797600000.5);
    EXPECT_NE(text.find("glacio_build_info{version=\"9.9.9\",compiler=\""), std::string::npos);

    const Json::Value daemon = status_json(*sink_.snapshot())["daemon"];
    EXPECT_FALSE(daemon["reload_successful"].asBool());
    EXPECT_GE(daemon["open_fds"].asDouble(), 3);
}

// The text format as Prometheus' own linter reads it.
TEST_F(MetricsTest, PromtoolAcceptsTheTextFormat) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus; scripts/deps.sh)";
    publish(a_, 24.1f, "glacio8000_17");
    publish(c_, 1.5f);
    ControlRequest req{100, 0, "100"};
    ControlEvent c;
    c.request = &req;
    c.have_status = true;
    c.status = -1;
    sink_.control(Stamp::now(&c_), c);
    sink_.round_end();
    const std::string path = ::testing::TempDir() + "glacio_metrics_" + std::to_string(getpid());
    std::ofstream(path) << metrics_text(*sink_.snapshot(), false);
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << "promtool's lint findings";
}

}  // namespace
}  // namespace tool
