// mosquitto as the tests run it: a configuration of the test's, a listener
// on 127.0.0.1 only.
#pragma once

#include "tests/support/programs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The first lines of a broker's configuration: its listener on `port` of
// 127.0.0.1 and, as root, the user it keeps (it would change to its own,
// who cannot read the test's files).
inline std::string broker_listener(int port) {
    std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n";
    if (geteuid() == 0) conf += "user root\n";
    return conf;
}

// mosquitto serving the configuration file `conf`, once it accepts on
// `port`; the test has failed when it does not within `wait`.
inline std::unique_ptr<Background> start_mosquitto(
    const std::string& conf, int port, std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto broker = std::make_unique<Background>(std::vector<std::string>{"mosquitto", "-c", conf});
    EXPECT_TRUE(test_support::poll_until([&] { return accepts(port); }, wait)) << broker->err();
    return broker;
}

}  // namespace e2e
