// glacio-host run --listen as a program, against glacio-sim on a
// pseudo-terminal, for the tests of what it serves; both started through
// tests/support/programs.h.
#pragma once

#include "tests/support/programs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The port that `run` (glacio-host run --listen 0) says it serves on, once
// it says so; 0, and the test failed, when it did not within 15 s.
inline int serving_port(const Background& run) {
    // "glacio-host run: serving http://127.0.0.1:PORT/ ..."
    const std::string mark = "serving http://127.0.0.1:";
    int port = 0;
    const bool serving = test_support::poll_until(
        [&] {
            const std::string err = run.err();
            const std::size_t at = err.find(mark);
            if (at == std::string::npos || err.find('/', at + mark.size()) == std::string::npos)
                return false;
            port = std::stoi(err.substr(at + mark.size()));
            return true;
        },
        std::chrono::seconds(15));
    if (!serving) ADD_FAILURE() << "run did not start serving: " << run.err();
    return port;
}

// Whether /metrics at `port` has the sample line "NAME VALUE" (a sample
// without labels) right now.
inline bool metric_is(int port, const std::string& name, const std::string& value) {
    httplib::Client c("127.0.0.1", port);
    const auto r = c.Get("/metrics");
    return r && r->body.find("\n" + name + " " + value + "\n") != std::string::npos;
}

// A simulated unit with its scenario and a run polling it with --listen 0.
class ListeningRun {
public:
    ListeningRun(const std::string& name, const std::string& scenario,
                 std::vector<std::string> extra = {})
        : scenario_(name + "_scenario.json", scenario),
          sim_(std::make_unique<PtySim>(scenario_.path())) {
        extra.insert(extra.begin(), {"--port", sim_->slave_path()});
        start(extra);
    }
    // A run of its own lines (--config), with `args` after --listen 0.
    explicit ListeningRun(const std::vector<std::string>& args) : scenario_("no_scenario.json", "") {
        start(args);
    }
    ~ListeningRun() {
        run_->signal(SIGTERM);
        run_->wait(5000);
    }

    int port() const { return port_; }
    Background& process() { return *run_; }

    httplib::Result get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        return c.Get(path);
    }

    // Waits up to `ms` until /metrics holds `line` as a whole line.
    bool wait_for_metric(const std::string& line, int ms) const {
        return test_support::poll_until(
            [&] {
                const auto r = get("/metrics");
                return r && ("\n" + r->body).find("\n" + line + "\n") != std::string::npos;
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(50));
    }

private:
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> cmd =
            host_with({"run", "--interval", "100", "--timeout", "200", "--listen", "0"});
        cmd.insert(cmd.end(), args.begin(), args.end());
        run_ = std::make_unique<Background>(cmd);
        // "glacio-host run: serving http://127.0.0.1:PORT/ ..."
        port_ = serving_port(*run_);
    }

    TempFile scenario_;
    std::unique_ptr<PtySim> sim_;
    std::unique_ptr<Background> run_;
    int port_ = 0;
};

// A token file only its owner can read.
class TokenFile {
public:
    explicit TokenFile(const std::string& token, mode_t mode = 0600) : file_("token", token + "\n") {
        chmod(file_.path().c_str(), mode);
    }
    const std::string& path() const { return file_.path(); }

private:
    TempFile file_;
};

}  // namespace e2e
