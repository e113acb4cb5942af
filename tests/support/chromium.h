// Headless Chromium from Debian on a page of 127.0.0.1, the one way the
// tests start it: a profile of its own in the test's temporary folder,
// nothing fetched but the page, the page's timers run for `budget_ms` of
// virtual time.
#pragma once

#include "tests/support/programs.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

inline const char kChromium[] = "/usr/bin/chromium";

// Why a test of the page cannot run here; "" when it can.
inline std::string no_chromium() {
    if (access(kChromium, X_OK) == 0) return {};
    return std::string("no ") + kChromium + " (Debian package chromium; scripts/deps.sh)";
}

// `extra` says what it makes of `url` (--dump-dom, --screenshot=FILE).
inline Output chromium_on(const std::string& url, const std::vector<std::string>& extra,
                          int budget_ms = 5000) {
    const std::string profile =
        ::testing::TempDir() + "glacio_chromium_" + std::to_string(getpid());
    std::filesystem::create_directories(profile);
    std::vector<std::string> cmd{kChromium,
                                 "--headless",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--hide-scrollbars",
                                 "--user-data-dir=" + profile,
                                 "--virtual-time-budget=" + std::to_string(budget_ms)};
    if (geteuid() == 0) cmd.push_back("--no-sandbox");
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(url);
    const Output o = run_program(cmd);
    std::filesystem::remove_all(profile);
    return o;
}

}  // namespace e2e
