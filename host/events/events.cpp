#include "host/events/events.h"

#include "glacio8000/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tool {

std::string UnitInfo::label() const {
    if (!name.empty()) return name;
    static const char digits[] = "0123456789ABCDEF";
    return {digits[address >> 4], digits[address & 0xF]};
}

std::string iso_time(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const long offset_min = tm.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000), offset_min < 0 ? '-' : '+',
                  std::labs(offset_min) / 60, std::labs(offset_min) % 60);
    return buf;
}

const char* request_result_name(RequestResult r) {
    switch (r) {
        case RequestResult::Answered: return "answered";
        case RequestResult::Unanswered: return "unanswered";
        case RequestResult::Refused: return "refused";
        case RequestResult::NotSent: return "not sent";
    }
    return "unknown";
}

const char* round_outcome_name(RoundEvent::Outcome o) {
    switch (o) {
        case RoundEvent::Published: return "published";
        case RoundEvent::Abandoned: return "abandoned";
        case RoundEvent::Interrupted: return "interrupted";
    }
    return "abandoned";
}

const char* record_call_name(RecordEvent::Call c) {
    return c == RecordEvent::Stored ? "SaveDeviceHistory" : "SendSP";
}

const char* control_status_name(std::int32_t status) {
    switch (status) {
        case glacio::CTL_PENDING: return "pending";
        case glacio::CTL_OK: return "ok";
        case glacio::CTL_UNSUPPORTED: return "unsupported";
        case glacio::CTL_FAILED: return "failed";
        default: return "unknown";
    }
}

}  // namespace tool
