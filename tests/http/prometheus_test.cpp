// A fleet on a real Prometheus server: two runs with --listen, one unit
// healthy and one with an alarm that falls silent, scraped every second on
// loopback and read back through Prometheus' query API.
#include "tests/http/listening_run.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// A loopback port nobody listens on at the moment.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

class Prometheus {
public:
    Prometheus(const std::vector<int>& targets)
        : dir_(::testing::TempDir() + "glacio_prometheus_" + std::to_string(getpid())),
          port_(free_port()) {
        std::filesystem::create_directories(dir_ + "/data");
        std::string list;
        for (int t : targets) list += (list.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(t) + "'";
        std::ofstream(dir_ + "/prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            << "scrape_configs:\n  - job_name: glacio\n    static_configs:\n      - targets: [" << list
            << "]\n";
        process_ = std::make_unique<Background>(std::vector<std::string>{
            "prometheus", "--config.file=" + dir_ + "/prometheus.yml",
            "--storage.tsdb.path=" + dir_ + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
    }
    ~Prometheus() {
        process_->signal(SIGTERM);
        if (process_->wait(10000) < 0) process_->signal(SIGKILL);
        process_->wait(2000);
        std::filesystem::remove_all(dir_);
    }

    bool ready(int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(1, 0);
            const auto r = c.Get("/-/ready");
            if (r && r->status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The instant vector of `query`: each series' instance and value.
    std::map<std::string, std::string> query(const std::string& query) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        std::map<std::string, std::string> out;
        const auto r = c.Get("/api/v1/query", {{"query", query}}, httplib::Headers{});
        if (!r || r->status != 200) return out;
        const Json::Value v = parse(r->body);
        for (const Json::Value& s : v["data"]["result"])
            out[s["metric"]["instance"].asString()] = s["value"][1].asString();
        return out;
    }

    // Waits up to `ms` until `query` gives `value` for `instance`.
    bool wait_for(const std::string& q, const std::string& instance, const std::string& value,
                  int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const auto m = query(q);
            const auto it = m.find(instance);
            if (it != m.end() && it->second == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::string log() const { return process_->err(); }

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Background> process_;
};

TEST(Fleet, PrometheusScrapesTwoRuns) {
    if (std::system("command -v prometheus >/dev/null 2>&1") != 0)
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

    const Prometheus prometheus({hall.port(), roof.port()});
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
