// IsoTimeWriter against iso_time(), which asks the system for every stamp:
// the same text for times in the same second, across seconds, backwards,
// before 1970, and across every change of the offset in zones whose
// offsets are whole hours, half hours and three quarters, with summer time.
#include "host/events/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace tool {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point at_ms(long long ms) { return system_clock::time_point(milliseconds(ms)); }

// TZ set for the test's time, and put back after it.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (had_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

long long offset_at(long long ms) {
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    return tm.tm_gmtoff;
}

// The first time whose text differs, with both texts; "" when none.
std::string differs(IsoTimeWriter& w, long long ms) {
    char buf[IsoTimeWriter::kRoom];
    const std::string got(buf, w.write(at_ms(ms), buf));
    const std::string want = iso_time(at_ms(ms));
    return got == want ? "" : std::to_string(ms) + ": \"" + got + "\", iso_time \"" + want + "\"";
}

TEST(IsoTimeWriter, WritesWhatIsoTimeWritesInEveryZoneAndAcrossItsChanges) {
    const char* zones[] = {
        "UTC0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "EST5EDT,M3.2.0,M11.1.0",
        "NST3:30NDT,M3.2.0,M11.1.0",
        "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
        "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
        "XST-05:30",
    };
    const long long year_start = 1767225600000LL;  // 2026-01-01T00:00:00Z
    const long long quarter_hour = 15 * 60 * 1000LL;
    std::mt19937_64 rng(1218);
    for (const char* tz : zones) {
        SCOPED_TRACE(tz);
        const Zone zone(tz);
        IsoTimeWriter w;
        std::string bad;
        // Each change of the offset in the year (they fall on quarter
        // hours), walked across in steps of up to 300 ms.
        std::uniform_int_distribution<long long> step(0, 300);
        for (long long q = year_start; q < year_start + 366 * 96 * quarter_hour && bad.empty();
             q += quarter_hour) {
            if (offset_at(q) == offset_at(q - quarter_hour)) continue;
            for (long long ms = q - 3000; ms < q + 3000 && bad.empty(); ms += step(rng))
                bad = differs(w, ms);
        }
        // A walk over the year forwards and back, steps from nothing to hours.
        std::uniform_int_distribution<long long> jump(-2'000, 4 * 3'600'000);
        long long ms = year_start;
        for (int i = 0; i < 20'000 && bad.empty(); ++i) {
            ms += i % 3 == 2 ? -jump(rng) : jump(rng) % (i % 2 == 0 ? 1500 : 4 * 3'600'000);
            bad = differs(w, ms);
        }
        // Any time from 1900 to 2100, and the first second of 1970 and the
        // one before it, in and out of order.
        std::uniform_int_distribution<long long> any(-2'208'988'800'000LL, 4'102'444'800'000LL);
        for (int i = 0; i < 20'000 && bad.empty(); ++i) bad = differs(w, any(rng));
        for (long long t : {-1001LL, -1000LL, -999LL, -1LL, 0LL, 1LL, 999LL, 1000LL, -1LL, 0LL})
            if (bad.empty()) bad = differs(w, t);
        EXPECT_EQ(bad, "");
    }
}

}  // namespace
}  // namespace tool
