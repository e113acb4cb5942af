// get_ttime's eight bytes against what the calendar says of the same time,
// field by field: every day the calendar counts, each at a time of day of
// its own, and the edges of a day.
#include "framework/host.h"
#include "host/standin/recorder.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TimeValue from_calendar(const ptime& t) {
    TimeValue v{};
    const auto date = t.date();
    const auto time = t.time_of_day();
    const auto year = static_cast<unsigned>(date.year());
    v[0] = static_cast<unsigned char>(year);
    v[1] = static_cast<unsigned char>(year >> 8);
    v[2] = static_cast<unsigned char>(date.month().as_number());
    v[3] = static_cast<unsigned char>(date.day());
    v[4] = static_cast<unsigned char>(time.hours());
    v[5] = static_cast<unsigned char>(time.minutes());
    v[6] = static_cast<unsigned char>(time.seconds());
    v[7] = static_cast<unsigned char>(date.day_of_week().as_number());
    return v;
}

TEST(GetTtime, EveryDayOfTheCalendarAsTheCalendarHasIt) {
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_keep_log(false);
    std::mt19937_64 random(20260101);
    const std::int64_t day_us = 86400LL * 1000000;
    const boost::gregorian::date first(1400, 1, 1), last(9999, 12, 31);
    unsigned days = 0;
    for (boost::gregorian::date d = first; d <= last; d += boost::gregorian::days(1), ++days) {
        const ptime t(d, boost::posix_time::microseconds(static_cast<std::int64_t>(random() % day_us)));
        ASSERT_EQ(get_ttime(t), from_calendar(t)) << "day " << d.day_number() << ", " << t.time_of_day().total_microseconds() << " us";
        if (days % 97 != 0) continue;
        for (const std::int64_t us : {std::int64_t{0}, std::int64_t{999999}, day_us - 1}) {
            const ptime edge(d, boost::posix_time::microseconds(us));
            ASSERT_EQ(get_ttime(edge), from_calendar(edge)) << "day " << d.day_number() << ", " << us << " us";
        }
    }
    EXPECT_EQ(days, static_cast<unsigned>((last - first).days() + 1));
    host.clear();
}

TEST(GetTtime, NoTimeIsAllZero) {
    for (const ptime t : {ptime(boost::posix_time::not_a_date_time),
                          ptime(boost::posix_time::pos_infin), ptime(boost::posix_time::neg_infin)})
        EXPECT_EQ(get_ttime(t), TimeValue{});
}

}  // namespace
