// The throttle of wrong credentials on a clock of its own.
#include "host/http/auth_guard.h"

#include <gtest/gtest.h>

namespace tool {
namespace {

using std::chrono::milliseconds;

// Time is passed in as a plain value, so hours of lock-out need no waiting. Calling locked() is
// not a mere query: a non-zero answer counts as a throttled attempt for the summary.
TEST(AuthGuard, FreeTriesThenLockOutsThatDoubleAndOneLinePerPeriod) {
    AuthGuard::Limits l;
    l.free_failures = 3;
    l.first_lockout = milliseconds(1000);
    l.max_lockout = milliseconds(4000);
    l.summary_every = milliseconds(10000);
    AuthGuard g(l);
    auto now = AuthGuard::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(g.failed("a", now)) << "the first failure is told in full";
    EXPECT_FALSE(g.failed("a", now));
    EXPECT_FALSE(g.failed("a", now));
    EXPECT_EQ(g.locked("a", now), milliseconds(0)) << "three are free";
    // The fourth failure is the first past the three free ones, so the lock-out begins here.
    g.failed("a", now);
    EXPECT_EQ(g.locked("a", now), milliseconds(1000));
    EXPECT_EQ(g.locked("b", now), milliseconds(0)) << "another peer is not held up";
    // Each failure after a lock-out doubles it, up to the most.
    for (const int expected : {2000, 4000, 4000}) {
        // Five seconds outlast even the 4000 ms maximum, so the lock has run out before the next
        // failure; the third round would double to 8000 but is capped.
        now += milliseconds(5000);
        EXPECT_EQ(g.locked("a", now), milliseconds(0));
        g.failed("a", now);
        EXPECT_EQ(g.locked("a", now), milliseconds(expected));
    }
    // Every refusal after the first, and every attempt turned away while
    // locked out, in one line for the period.
    const auto lines = g.summaries(now);
    ASSERT_EQ(lines.size(), 1u);
    // Seven failures less the one told in full give 6; the four non-zero locked() answers give 4;
    // three steps of 5 s give 15 s.
    EXPECT_EQ(lines[0].rfind("credentials from a: 6 more refused and 4 throttled (429) in the last 15 s", 0), 0u)
        << lines[0];
    // Gives the new period something to report, which the calls at 2 s and 10 s then tell apart.
    g.failed("a", now + milliseconds(1000));
    EXPECT_TRUE(g.summaries(now + milliseconds(2000)).empty()) << "not before the period ends";
    EXPECT_EQ(g.summaries(now + milliseconds(10000)).size(), 1u);
    EXPECT_TRUE(g.summaries(now + milliseconds(30000)).empty()) << "nothing new, nothing said";
    g.succeeded("a");
    EXPECT_EQ(g.locked("a", now), milliseconds(0));
    g.failed("a", now);
    EXPECT_EQ(g.locked("a", now), milliseconds(0)) << "right credentials start it afresh";
}

TEST(AuthGuard, RemembersABoundedNumberOfPeers) {
    AuthGuard::Limits l;
    l.peers = 100;
    l.free_failures = 0;
    AuthGuard g(l);
    const auto now = AuthGuard::Clock::time_point{} + std::chrono::hours(1);
    g.failed("first", now);
    // With no free failures each name is locked at once, and the rising times make "first" the
    // oldest of 1001 names for 100 places.
    for (int i = 0; i < 1000; ++i) g.failed("p" + std::to_string(i), now + milliseconds(1 + i));
    EXPECT_EQ(g.locked("first", now + milliseconds(1001)), milliseconds(0)) << "the oldest was let go";
    EXPECT_GT(g.locked("p999", now + milliseconds(1001)).count(), 0);
}

}  // namespace
}  // namespace tool
