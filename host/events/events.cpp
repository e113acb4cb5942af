#include "host/events/events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tool {

std::string UnitInfo::label() const { return name.empty() ? std::to_string(address) : name; }

namespace {

char* two_digits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const long offset_min = tm.tm_gmtoff / 60;
    const int year = tm.tm_year + 1900;
    const long offset_h = std::labs(offset_min) / 60;
    if (ms < 0 || year < 0 || year > 9999 || offset_h > 99) {
        // Signs and wide fields, as printf writes them.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", year,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(ms % 1000), offset_min < 0 ? '-' : '+', offset_h,
                      std::labs(offset_min) % 60);
        return buf;
    }
    // Every round's time is written as it happens: digit by digit, a
    // twentieth of what printf takes for the same text.
    char buf[29];
    char* p = two_digits(two_digits(buf, year / 100), year % 100);
    *p++ = '-';
    p = two_digits(p, tm.tm_mon + 1);
    *p++ = '-';
    p = two_digits(p, tm.tm_mday);
    *p++ = 'T';
    p = two_digits(p, tm.tm_hour);
    *p++ = ':';
    p = two_digits(p, tm.tm_min);
    *p++ = ':';
    p = two_digits(p, tm.tm_sec);
    *p++ = '.';
    const int milli = static_cast<int>(ms % 1000);
    *p++ = static_cast<char>('0' + milli / 100);
    p = two_digits(p, milli % 100);
    *p++ = offset_min < 0 ? '-' : '+';
    p = two_digits(p, static_cast<int>(offset_h));
    *p++ = ':';
    p = two_digits(p, static_cast<int>(std::labs(offset_min) % 60));
    return std::string(buf, static_cast<std::size_t>(p - buf));
}

char* IsoTimeWriter::write(std::chrono::system_clock::time_point t, char* out) {
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    if (ms < 0) {
        const std::string text = iso_time(t);
        std::memcpy(out, text.data(), std::min(text.size(), kRoom));
        return out + std::min(text.size(), kRoom);
    }
    const long long second = ms / 1000;
    if (!have_ || second != second_) {
        // The text of the second's first millisecond, split about its three
        // millisecond digits: what comes before and the offset after.
        const std::string text = iso_time(t);
        const std::size_t dot = text.find('.');
        const std::size_t after = dot == std::string::npos ? text.size() : dot + 4;
        head_size_ = std::min(std::min(dot + 1, text.size()), sizeof head_);
        std::memcpy(head_, text.data(), head_size_);
        offset_size_ = after < text.size() ? std::min(text.size() - after, sizeof offset_) : 0;
        std::memcpy(offset_, text.data() + (after < text.size() ? after : 0), offset_size_);
        second_ = second;
        have_ = true;
    }
    std::memcpy(out, head_, head_size_);
    out += head_size_;
    const unsigned milli = static_cast<unsigned>(ms % 1000);
    *out++ = static_cast<char>('0' + milli / 100);
    *out++ = static_cast<char>('0' + milli / 10 % 10);
    *out++ = static_cast<char>('0' + milli % 10);
    std::memcpy(out, offset_, offset_size_);
    return out + offset_size_;
}

std::string Refusal::text() const {
    const std::string words = refused_reason_row(reason).text;
    return detail.empty() ? words : words + " " + detail;
}

std::string FrameEvent::verdict() const {
    if (sent) return "";
    switch (fate) {
        case FrameFate::Taken: return "";
        case FrameFate::Refused: return refusal.text();
        case FrameFate::Noise: return "noise";
        case FrameFate::LeftOver: return "left over";
        case FrameFate::ThrownAway: return "thrown away before the request";
        case FrameFate::Interrupted: return "interrupted";
        case FrameFate::LineLost: return "line lost";
        case FrameFate::Incomplete: return "incomplete";
        case FrameFate::Late: return "late answer, dropped";
        case FrameFate::AfterTimeout: return "dropped after the timeout";
    }
    return "";
}

const char* request_result_name(RequestResult r) {
    for (const RequestResultRow& row : kRequestResults)
        if (row.result == r) return row.text;
    return "unknown";
}

ControlResult control_status_result(std::int32_t status) {
    for (std::size_t i = 0; i < kControlStatusCount; ++i)
        if (kControlResults[i].status == status) return kControlResults[i].result;
    return ControlResult::UnknownStatus;
}

ControlResult control_result(const ControlEvent& e) {
    if (e.have_status) return control_status_result(e.status);
    return e.refused_by_device ? ControlResult::RefusedByDevice : ControlResult::NoStatus;
}

bool carried_out(const ControlEvent& e) { return control_result(e) == ControlResult::Ok; }

}  // namespace tool
