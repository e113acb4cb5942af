#include "host/record/view.h"

#include <cstddef>
#include <cstdio>

namespace tool {

RecordView view_record(const unsigned char* record) {
    using glacio::load_float;
    RecordView v{};
    v.data_id = glacio::load_u32(record + offsetof(Glacio8000_data_t, data_id));
    for (std::size_t i = 0; i < 3; ++i)
        v.analog_42[i] = load_float(record + offsetof(Glacio8000_data_t, analog_42) + 4 * i);
    v.byte_43 = record[offsetof(Glacio8000_data_t, byte_43)];
    for (std::size_t i = 0; i < 6; ++i)
        v.analog_47[i] = load_float(record + offsetof(Glacio8000_data_t, analog_47) + 4 * i);
    v.time = time_stamp(record + offsetof(Glacio8000_data_t, update_time));
    v.active_alarms = active_alarms(record);
    return v;
}

RecordTime time_stamp(const unsigned char* t) {
    return {static_cast<unsigned>(t[0] | t[1] << 8), t[2], t[3], t[4], t[5], t[6]};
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
    std::vector<const glacio::AlarmRow*> active;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (glacio::alarm_active(row, record)) active.push_back(&row);
    return active;
}

}  // namespace tool
