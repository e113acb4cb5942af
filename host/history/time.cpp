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

}  // namespace

std::optional<std::int64_t> parse_iso_time(std::string_view s, std::string& why) {
    if (s.size() > kMaxTimeText) {
        why = "longer than " + std::to_string(kMaxTimeText) + " characters";
        return std::nullopt;
    }
    const char* form =
        "not an ISO 8601 time (2026-12-18, 2026-12-18T17:20:01, 2026-12-18T17:20:01.5+01:00)";
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (!digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, month) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, day)) {
        why = form;
        return std::nullopt;
    }
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
        ++pos;
        if (!digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':' ||
            !digits(s, pos, 2, minute)) {
            why = form;
            return std::nullopt;
        }
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!digits(s, pos, 2, second)) {
                why = form;
                return std::nullopt;
            }
            if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                ++pos;
                std::size_t n = 0;
                int scale = 100;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    if (n++ < 3) ms += (s[pos] - '0') * scale, scale /= 10;
                    ++pos;
                }
                if (n == 0) {
                    why = form;
                    return std::nullopt;
                }
            }
        }
    }
    std::optional<int> offset_min;
    if (pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            offset_min = 0;
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            const int sign = s[pos++] == '-' ? -1 : 1;
            int oh = 0, om = 0;
            if (!digits(s, pos, 2, oh)) {
                why = form;
                return std::nullopt;
            }
            if (pos < s.size() && s[pos] == ':') ++pos;
            if (pos < s.size() && !digits(s, pos, 2, om)) {
                why = form;
                return std::nullopt;
            }
            if (oh > 23 || om > 59) {
                why = "UTC offset out of range";
                return std::nullopt;
            }
            offset_min = sign * (oh * 60 + om);
        }
    }
    if (pos != s.size()) {
        why = form;
        return std::nullopt;
    }
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        why = "no such date or time of day";
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (offset_min) {
        seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                  std::int64_t{*offset_min} * 60;
    } else {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) {
            why = "not a local time this system can represent";
            return std::nullopt;
        }
        seconds = static_cast<std::int64_t>(t);
    }
    return seconds * 1000 + ms;
}

std::string iso_time_ms(std::int64_t ms) {
    return iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace tool
