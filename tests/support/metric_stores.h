// Real metric stores on loopback for the tests that scrape runs: Prometheus
// (as a server or as an agent) and VictoriaMetrics, and the Alertmanager
// that takes their alerts; each on a free port in a directory of its own,
// stopped and removed with the object.
#pragma once

#include "tests/support/programs.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace e2e {

// A store's program with its data directory; `command` gets the directory
// and the port and makes its command line.
class MetricStore {
public:
    using Command = std::vector<std::string> (*)(const std::string& dir, int port);

    MetricStore(const std::string& name, const std::string& config, Command command)
        : dir_(::testing::TempDir() + "glacio_" + name + "_" + std::to_string(getpid()) + "_" +
               std::to_string(++count_)),
          port_(free_port()) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/data");
        if (!config.empty()) std::ofstream(dir_ + "/config.yml") << config;
        process_ = std::make_unique<Background>(command(dir_, port_));
    }
    ~MetricStore() {
        process_->signal(SIGTERM);
        if (process_->wait(10000) < 0) process_->signal(SIGKILL);
        process_->wait(2000);
        std::filesystem::remove_all(dir_);
    }
    MetricStore(const MetricStore&) = delete;
    MetricStore& operator=(const MetricStore&) = delete;

    int port() const { return port_; }
    std::string log() const { return process_->err() + process_->out(); }

    // Waits up to `ms` until GET `path` answers 200.
    bool ready(const std::string& path, int ms) const {
        return test_support::poll_until(
            [&] {
                httplib::Client c("127.0.0.1", port_);
                c.set_connection_timeout(1, 0);
                c.set_read_timeout(2, 0);
                const auto r = c.Get(path);
                return r && r->status == 200;
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(100));
    }

    httplib::Result get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(5, 0);
        return c.Get(path);
    }
    httplib::Result post(const std::string& path, const std::string& json) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(5, 0);
        return c.Post(path, json, "application/json");
    }

    // The result of the instant query `query` through the Prometheus query
    // API (an array of series), or null when the store refused it.
    Json::Value result(const std::string& query) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(5, 0);
        const auto r = c.Get("/api/v1/query", {{"query", query}}, httplib::Headers{});
        if (!r || r->status != 200) return Json::Value();
        return parse(r->body)["data"]["result"];
    }

    // The instant vector of `query`: each series' instance and value.
    std::map<std::string, std::string> query(const std::string& q) const {
        std::map<std::string, std::string> out;
        for (const Json::Value& s : result(q))
            out[s["metric"]["instance"].asString()] = s["value"][1].asString();
        return out;
    }

    // Waits up to `ms` until `query` gives `value` for `instance`.
    bool wait_for(const std::string& q, const std::string& instance, const std::string& value,
                  int ms) const {
        return test_support::poll_until(
            [&] {
                const auto m = query(q);
                const auto it = m.find(instance);
                return it != m.end() && it->second == value;
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(200));
    }

private:
    static inline int count_ = 0;
    std::string dir_;
    int port_;
    std::unique_ptr<Background> process_;
};

// The configuration of a Prometheus scraping `targets` on loopback every
// second as job glacio.
inline std::string scraping(const std::vector<int>& targets) {
    std::string list;
    for (int t : targets)
        list += (list.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(t) + "'";
    return "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: glacio\n    static_configs:\n      - targets: [" +
           list + "]\n";
}

class Prometheus : public MetricStore {
public:
    explicit Prometheus(const std::string& config)
        : MetricStore("prometheus", config, [](const std::string& dir, int port) {
              return std::vector<std::string>{
                  "prometheus", "--config.file=" + dir + "/config.yml",
                  "--storage.tsdb.path=" + dir + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
          }) {}
    bool ready(int ms) const { return MetricStore::ready("/-/ready", ms); }
};

// Prometheus in agent mode: it scrapes and remote-writes, and answers no
// queries.
class PrometheusAgent : public MetricStore {
public:
    explicit PrometheusAgent(const std::string& config)
        : MetricStore("prometheus_agent", config, [](const std::string& dir, int port) {
              return std::vector<std::string>{
                  "prometheus", "--enable-feature=agent", "--config.file=" + dir + "/config.yml",
                  "--storage.agent.path=" + dir + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
          }) {}
    bool ready(int ms) const { return MetricStore::ready("/-/ready", ms); }
};

// VictoriaMetrics taking remote writes at /api/v1/write. Its queries see
// samples up to a second old (by default it hides the last 30 s).
class VictoriaMetrics : public MetricStore {
public:
    VictoriaMetrics()
        : MetricStore("victoria_metrics", "", [](const std::string& dir, int port) {
              return std::vector<std::string>{
                  "victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                  "-storageDataPath=" + dir + "/data", "-retentionPeriod=1d",
                  "-search.latencyOffset=1s", "-search.disableCache", "-loggerLevel=ERROR"};
          }) {}
    bool ready(int ms) const { return MetricStore::ready("/health", ms); }
    std::string write_url() const {
        return "http://127.0.0.1:" + std::to_string(port()) + "/api/v1/write";
    }
};

// Alertmanager alone: no cluster port, nothing but its API on loopback.
class Alertmanager : public MetricStore {
public:
    explicit Alertmanager(const std::string& config)
        : MetricStore("alertmanager", config, [](const std::string& dir, int port) {
              return std::vector<std::string>{
                  "prometheus-alertmanager", "--config.file=" + dir + "/config.yml",
                  "--storage.path=" + dir + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--cluster.listen-address=", "--log.level=warn"};
          }) {}
    bool ready(int ms) const { return MetricStore::ready("/-/ready", ms); }
};

}  // namespace e2e
