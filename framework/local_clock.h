// The local time of a round end, as the C library's localtime_r gives it,
// without paying for localtime_r every round.
//
// localtime_r walks the zone's rules at every call (thousands of
// instructions in a zone with daylight saving or a rule string to parse). A
// zone's offset from UTC holds for months at a time, so the clock keeps the
// offset with the span of seconds over which it holds, and asks localtime_r
// again only for a second outside that span or once the zone has changed.
//
// The offset kept is what localtime_r's fields say (their calendar second
// minus the epoch second), not tm_gmtoff, so a zone with leap seconds reads
// the same as through localtime_r, 23:59:60 included.
//
// What it assumes:
//  - A zone never changes its offset twice within kHorizon (an hour): the
//    span found at a second runs at most an hour on, and a change inside it
//    is found by halving. tzdata has no pair of changes that close.
//  - A host that changes its zone (TZ, /etc/localtime) makes the C library
//    load it: tzset(), or a call such as localtime() or mktime() that does
//    it. localtime_r itself does not look, so until then the old zone is
//    what localtime_r gives too. Loading a zone sets the library's tzname,
//    timezone and daylight; the clock compares them every call and starts
//    afresh when any differs. A new zone that agrees with the old in all
//    four is picked up when the span ends, within the hour.
//  - The zone is not loaded by another thread during a call: those globals
//    are read without the library's lock, as the round end runs on one
//    device's thread.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <ctime>

class LocalClock {
public:
    static constexpr std::int64_t kHorizon = 3600;

    // The local time at `now` (seconds since the epoch), in whole seconds.
    // Throws std::runtime_error as Boost's second_clock does when the C
    // library cannot convert the time.
    boost::posix_time::ptime at(std::time_t now) {
        if (now >= from_ && now < until_ && same_zone()) return from_local(now + offset_);
        refill(now);
        return from_local(now + offset_);
    }

    // The local time now.
    boost::posix_time::ptime now() { return at(std::time(nullptr)); }

private:
    struct Zone {
        const char* standard = nullptr;  // tzname[0], kept by the library for good
        const char* daylight_name = nullptr;  // tzname[1]
        long offset = 0;                 // timezone
        int daylight = 0;                // daylight
    };

    bool same_zone() const {
        return zone_.standard == tzname[0] && zone_.daylight_name == tzname[1] &&
               zone_.offset == timezone && zone_.daylight == daylight;
    }
    static boost::posix_time::ptime from_local(std::int64_t seconds);
    void refill(std::time_t now);

    std::time_t from_ = 1;  // [from_, until_): the seconds offset_ holds for; empty at first
    std::time_t until_ = 0;
    std::int64_t offset_ = 0;  // local calendar second minus the epoch second
    Zone zone_;
};
