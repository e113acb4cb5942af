// The throttle of wrong credentials on a clock of its own.
#include "host/http/auth_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

const auto kStart = AuthGuard::Clock::time_point{} + std::chrono::hours(1);

// A flood of wrong credentials from many other addresses makes no peer forget
// a lock-out: those that have not used their free tries make room, and when
// none is left the newcomers share one count.
TEST(AuthGuard, ALockOutHoldsHoweverManyOthersTry) {
    AuthGuard::Limits l;
    l.peers = 100;
    l.free_failures = 3;
    AuthGuard g(l);
    for (int i = 0; i < 5; ++i) g.failed("10.0.0.1", kStart);
    ASSERT_GT(g.locked("10.0.0.1", kStart).count(), 0);
    for (int i = 0; i < 4200; ++i)
        g.failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), kStart);
    EXPECT_GT(g.locked("10.0.0.1", kStart).count(), 0) << "one wrong try from each of 4200 others";
    EXPECT_EQ(g.locked("10.2.0.1", kStart).count(), 0) << "a newcomer still has its free tries";

    // Every place taken by a peer past its free tries: newcomers share one
    // count, so fresh addresses buy no more tries than one.
    l.peers = 10;
    AuthGuard full(l);
    for (int p = 0; p < 10; ++p)
        for (int i = 0; i < 4; ++i) full.failed("10.0.1." + std::to_string(p), kStart);
    for (int i = 0; i < 5; ++i) full.failed("10.3.0." + std::to_string(i), kStart);
    EXPECT_GT(full.locked("10.3.0.200", kStart).count(), 0)
        << "a newcomer never seen shares the lock-out";
    EXPECT_GT(full.locked("10.0.1.0", kStart).count(), 0);
    const auto later = kStart + l.forget_after + std::chrono::minutes(1);
    full.summaries(later);
    EXPECT_EQ(full.locked("10.3.0.200", later).count(), 0)
        << "quiet peers are forgotten, and room is made";
}

TEST(AuthGuard, AnIpv6PeerIsItsSlash64) {
    const struct {
        const char* address;
        const char* peer;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"?", "?"},
    };
    for (const auto& k : cases) EXPECT_EQ(AuthGuard::peer_of(k.address), k.peer) << k.address;

    AuthGuard::Limits l;
    l.free_failures = 3;
    AuthGuard g(l);
    for (int i = 0; i < 5; ++i) g.failed("2001:db8:1:2::" + std::to_string(i + 1), kStart);
    EXPECT_GT(g.locked("2001:db8:1:2:ffff::9", kStart).count(), 0) << "a fresh address of the /64";
    EXPECT_EQ(g.locked("2001:db8:1:3::1", kStart).count(), 0) << "another /64";
}

// "credentials from X: N more refused and M throttled (429) ...": N.
long refused_in(const std::string& line) {
    const std::size_t at = line.find(": ");
    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + 2);
}

// One wrong try from each of 30,000 addresses: a few lines in full, a few
// per period, and every try counted in one of them.
TEST(AuthGuard, AFloodFromManyAddressesIsAFewLines) {
    AuthGuard::Limits l;
    l.summary_every = milliseconds(10000);
    l.lines = 10;
    AuthGuard g(l);
    long told = 0;
    std::size_t lines = 0;
    for (int i = 0; i < 30000; ++i) {
        const auto at = kStart + milliseconds(i);  // over 30 s
        if (g.failed("10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                         std::to_string(i % 250),
                     at)) {
            ++told;
            ++lines;
        }
        if (i % 1000 == 999)
            for (const std::string& line : g.summaries(at)) {
                told += refused_in(line);
                ++lines;
            }
    }
    for (const std::string& line : g.summaries(kStart + milliseconds(40000), true)) {
        told += refused_in(line);
        ++lines;
    }
    EXPECT_EQ(told, 30000) << "every wrong try told, in full or in a count";
    EXPECT_LE(lines, 4u * 2 * (l.lines + 1)) << "a few lines for each 10 s";
}

}  // namespace
}  // namespace tool
