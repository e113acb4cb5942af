// How a test waits for what another thread or program brings about: on a
// condition, until a deadline, never for a fixed time. The one place where
// the tests pause, briefly, between two looks at the condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

using std::chrono::milliseconds;

// Looks at `done` until it holds or `deadline` has passed, then once more;
// whether it held. For a caller that reports a timeout in its own words.
// `pause` between looks: longer for a look that costs (a query, a program).
template <class Done>
bool poll_until(Done&& done, milliseconds deadline, milliseconds pause = milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// As poll_until(), and the test fails at the caller's line, naming `what`
// it waited for, when the deadline passed first.
template <class Done>
bool wait_until(Done&& done, milliseconds deadline, const std::string& what,
                milliseconds pause = milliseconds(20), const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
    if (poll_until(done, deadline, pause)) return true;
    ADD_FAILURE_AT(file, line) << "waited " << deadline.count() << " ms in vain for " << what;
    return false;
}

}  // namespace test_support
