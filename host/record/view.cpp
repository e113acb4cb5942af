#include "host/record/view.h"

#include <cstddef>
#include <cstdio>

namespace tool {

RecordView view_record(const unsigned char* record) {
    constexpr const glacio::RecordField& analog_42 = record_field("analog_42");
    constexpr const glacio::RecordField& analog_47 = record_field("analog_47");
    const RecordReader r(record);
    RecordView v{};
    v.data_id = r.u32(record_field("data_id"));
    for (std::size_t i = 0; i < analog_42.count; ++i) v.analog_42[i] = r.real(analog_42, i);
    v.byte_43 = r.byte(record_field("byte_43"));
    for (std::size_t i = 0; i < analog_47.count; ++i) v.analog_47[i] = r.real(analog_47, i);
    v.time = r.time(record_field("update_time"));
    v.active_alarms = r.active_alarms();
    return v;
}

std::string time_text(const RecordTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

bool is_date(const RecordTime& t) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return false;
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    const unsigned days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
    return t.day >= 1 && t.day <= days;
}

std::vector<const glacio::AlarmRow*> active_alarms(const unsigned char* record) {
    return RecordReader(record).active_alarms();
}

}  // namespace tool
