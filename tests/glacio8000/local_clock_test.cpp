// The round end's clock against localtime_r, second by second across the
// offset changes of several zones, the clock's cache crossing each one.
#include "framework/local_clock.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// What Boost's second_clock makes of localtime_r's fields.
boost::posix_time::ptime reference(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("localtime_r failed");
    return boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(tm.tm_year + 1900),
                               static_cast<unsigned short>(tm.tm_mon + 1),
                               static_cast<unsigned short>(tm.tm_mday)),
        boost::posix_time::time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// Local time minus UTC at t, in seconds, as localtime_r's fields read.
std::int64_t offset_at(std::time_t t) {
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (reference(t) - epoch).total_seconds() - std::int64_t{t};
}

class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

struct Change {
    const char* zone;
    std::int64_t at;      // first second of the new offset, UTC
    std::int64_t before;  // local minus UTC, in seconds, before and after
    std::int64_t after;
};

// From the zones' published rules (zdump -v).
const Change kChanges[] = {
    {"Australia/Lord_Howe", 1712415600, 39600, 37800},  // 2024-04-07 02:00 +11 -> 01:30 +10:30
    {"Australia/Lord_Howe", 1728142200, 37800, 39600},  // 2024-10-06 02:00 +10:30 -> 02:30 +11
    {"Europe/Berlin", 1711846800, 3600, 7200},
    {"Europe/Berlin", 1729990800, 7200, 3600},
    {"America/New_York", 1710054000, -18000, -14400},
    {"America/New_York", 1730613600, -14400, -18000},
    {"Asia/Shanghai", 684867600, 32400, 28800},         // 1991, its last daylight saving
    {"Pacific/Apia", 1325239200, -36000, 50400},        // 2011-12-30 left out: a day skipped
    {"America/Sao_Paulo", 1550368800, -7200, -10800},   // at midnight: 00:00 -> 23:00 the day before
    {"right/UTC", 1483228827, -26, -27},                // after 2016-12-31 23:59:60
    {"Australia/Lord_Howe", 2216818800, 39600, 37800},  // 2040, from the zone's rule string
};

TEST_F(ZoneTest, EverySecondAroundEachChangeIsLocaltimeR) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
        if (c.at > std::int64_t{INT32_MAX} && sizeof(std::time_t) < 8) continue;
        use_zone(c.zone);
        const auto at = static_cast<std::time_t>(c.at);
        ASSERT_EQ(offset_at(at - 1), c.before) << "the zone's data lacks this change";
        ASSERT_EQ(offset_at(at), c.after) << "the zone's data lacks this change";
        // From a second whose span does not end at the change.
        const std::time_t first = at - LocalClock::kHorizon - 1234;
        const std::time_t last = at + LocalClock::kHorizon + 1234;
        LocalClock clock;
        for (std::time_t t = first; t <= last; ++t)
            ASSERT_EQ(clock.at(t), reference(t)) << "at " << t;
    }
}

// Out of order: back across a change, ahead by days, and back again.
TEST_F(ZoneTest, JumpsBothWaysAcrossAChange) {
    use_zone("Australia/Lord_Howe");
    const std::time_t at = 1728142200;
    const std::time_t steps[] = {at + 5,  at - 1,        at,      at - 1800, at + 86400 * 3,
                                 at - 10, at + 3600 - 1, at + 3600, at - 3600 * 5, at};
    LocalClock clock;
    for (std::time_t t : steps) EXPECT_EQ(clock.at(t), reference(t)) << "at " << t;
}

// A host that loads another zone is followed from its next call on.
TEST_F(ZoneTest, FollowsAZoneTheHostLoads) {
    const std::time_t t = 1720000000;  // 2024-07-03, daylight saving in Berlin
    LocalClock clock;
    const char* zones[] = {"Europe/Berlin", "Asia/Shanghai", "Australia/Lord_Howe", "UTC",
                           "Europe/Berlin"};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        use_zone(zone);
        EXPECT_EQ(clock.at(t), reference(t));
        EXPECT_EQ(clock.at(t + 1), reference(t + 1));
    }
}

}  // namespace
