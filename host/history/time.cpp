#include "host/history/time.h"

#include "host/events/events.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace tool {

namespace {

constexpr std::size_t kMaxTimeText = 40;

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

const char* const kForm =
    "not an ISO 8601 time (2026-12-18, 2026-12-18T17:20:01, 2026-12-18T17:20:01.5+01:00)";

struct TimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    std::optional<int> offset_min;  // none: local time
};

// The date and, after a 'T' or a space, the time of day to the millisecond
// (digits past the third are read and dropped). False when not in the form.
bool read_date_time(std::string_view s, std::size_t& pos, TimeFields& f) {
    if (!digits(s, pos, 4, f.year) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, f.month) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, f.day))
        return false;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return true;
    ++pos;
    if (!digits(s, pos, 2, f.hour) || pos >= s.size() || s[pos++] != ':' ||
        !digits(s, pos, 2, f.minute))
        return false;
    if (pos >= s.size() || s[pos] != ':') return true;
    ++pos;
    if (!digits(s, pos, 2, f.second)) return false;
    if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
    ++pos;
    std::size_t n = 0;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (n++ < 3) f.ms += (s[pos] - '0') * scale, scale /= 10;
        ++pos;
    }
    return n != 0;
}

// A 'Z' or a +hh[[:]mm] offset from UTC, if one is there; null, or what is
// wrong with it.
const char* read_offset(std::string_view s, std::size_t& pos, TimeFields& f) {
    if (pos >= s.size()) return nullptr;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        f.offset_min = 0;
        ++pos;
        return nullptr;
    }
    if (s[pos] != '+' && s[pos] != '-') return nullptr;
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh)) return kForm;
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size() && !digits(s, pos, 2, om)) return kForm;
    if (oh > 23 || om > 59) return "UTC offset out of range";
    f.offset_min = sign * (oh * 60 + om);
    return nullptr;
}

// Seconds since the epoch of a valid date and time: at its offset, or in
// the local time zone when it has none.
std::optional<std::int64_t> epoch_seconds(const TimeFields& f, std::string& why) {
    if (f.offset_min)
        return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
               f.second - std::int64_t{*f.offset_min} * 60;
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        why = "not a local time this system can represent";
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

}  // namespace

std::optional<std::int64_t> parse_iso_time(std::string_view s, std::string& why) {
    if (s.size() > kMaxTimeText) {
        why = "longer than " + std::to_string(kMaxTimeText) + " characters";
        return std::nullopt;
    }
    std::size_t pos = 0;
    TimeFields f;
    if (!read_date_time(s, pos, f)) {
        why = kForm;
        return std::nullopt;
    }
    if (const char* wrong = read_offset(s, pos, f)) {
        why = wrong;
        return std::nullopt;
    }
    if (pos != s.size()) {
        why = kForm;
        return std::nullopt;
    }
    if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 59) {
        why = "no such date or time of day";
        return std::nullopt;
    }
    const std::optional<std::int64_t> seconds = epoch_seconds(f, why);
    if (!seconds) return std::nullopt;
    return *seconds * 1000 + f.ms;
}

std::optional<std::int64_t> parse_duration_ms(std::string_view s, std::string& why) {
    constexpr std::int64_t kMaxMs = 100LL * 366 * 86400 * 1000;
    why = "not a duration (45s, 90m, 12h, 30d)";
    if (s.size() < 2 || s.size() > 16) return std::nullopt;
    std::int64_t unit = 0;
    switch (s.back()) {
        case 's': unit = 1000; break;
        case 'm': unit = 60 * 1000; break;
        case 'h': unit = 3600 * 1000; break;
        case 'd': unit = 86400 * 1000; break;
        default: return std::nullopt;
    }
    std::int64_t n = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + (s[i] - '0');
        if (n * unit > kMaxMs) {
            why = "longer than 100 years";
            return std::nullopt;
        }
    }
    if (n == 0) {
        why = "a duration of nothing";
        return std::nullopt;
    }
    why.clear();
    return n * unit;
}

std::optional<std::int64_t> parse_history_time(std::string_view s, std::int64_t now_ms,
                                               std::string& why) {
    if (s.empty() || s.front() != '-') return parse_iso_time(s, why);
    const std::optional<std::int64_t> back = parse_duration_ms(s.substr(1), why);
    if (!back) {
        why = "not an ISO 8601 time nor a time back from now (-30m, -2h, -7d)";
        return std::nullopt;
    }
    return now_ms - *back;
}

std::string iso_time_ms(std::int64_t ms) {
    return iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace tool
