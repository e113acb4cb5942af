#include "framework/local_clock.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <limits>
#include <stdexcept>

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// localtime_r's fields at t as seconds of a calendar that has no zone, minus
// t; false when the library cannot convert t.
bool fields_offset(std::time_t t, std::int64_t& offset, std::tm& tm) {
    if (localtime_r(&t, &tm) == nullptr) return false;
    const std::int64_t days =
        days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday));
    offset = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - std::int64_t{t};
    return true;
}

bool fields_offset(std::time_t t, std::int64_t& offset) {
    std::tm tm{};
    return fields_offset(t, offset, tm);
}

}  // namespace

// Hours and seconds apart, each within 32 bits however wide long is.
boost::posix_time::ptime LocalClock::from_local(std::int64_t seconds) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + boost::posix_time::time_duration(static_cast<int>(seconds / 3600), 0,
                                                    static_cast<int>(seconds % 3600));
}

void LocalClock::refill(std::time_t now) {
    std::int64_t offset = 0;
    std::tm tm{};
    if (!fields_offset(now, offset, tm))
        throw std::runtime_error("could not convert calendar time to local time");
    // A year Boost's calendar cannot hold fails here as it would there.
    (void)boost::gregorian::date(static_cast<unsigned short>(tm.tm_year + 1900),
                                 static_cast<unsigned short>(tm.tm_mon + 1),
                                 static_cast<unsigned short>(tm.tm_mday));
    // The library has loaded its zone by now; these are what it used.
    zone_ = {tzname[0], tzname[1], timezone, daylight};
    offset_ = offset;
    from_ = now;
    until_ = now + 1;

    // The span runs to the horizon unless the offset there differs; then
    // the change lies between, and halving finds its first second.
    if (now > std::numeric_limits<std::time_t>::max() - kHorizon) return;
    std::time_t hi = now + static_cast<std::time_t>(kHorizon);
    std::int64_t there = 0;
    if (fields_offset(hi, there) && there == offset) {
        until_ = hi;
        return;
    }
    std::time_t lo = now;
    while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (fields_offset(mid, there) && there == offset)
            lo = mid;
        else
            hi = mid;
    }
    until_ = hi;
}
