#include "host/record/reader.h"

#include <cstdio>

namespace tool {

using glacio::FieldKind;
using glacio::RecordField;

std::string reading_name(std::size_t i) {
    const ReadingPlace p = reading_place(i);
    return std::string(p.field->name) + "[" + std::to_string(p.index) + "]";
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

void RecordReader::wrong_kind(const RecordField& f) {
    throw std::logic_error(std::string(f.name) + " read as another kind");
}

void RecordReader::no_element(const RecordField& f, std::size_t i) {
    throw std::logic_error(std::string(f.name) + " has no element " + std::to_string(i));
}

std::uint32_t RecordReader::u32(const RecordField& f, std::size_t i) const {
    return glacio::load_u32(at(f, i, FieldKind::U32));
}

RecordTime RecordReader::time(const RecordField& f) const {
    return time_stamp(at(f, 0, FieldKind::Time));
}

double RecordReader::number(const RecordField& f, std::size_t i) const {
    switch (f.kind) {
        case FieldKind::U32: return u32(f, i);
        case FieldKind::Float: return real(f, i);
        case FieldKind::Byte:
        case FieldKind::Bit: return byte(f, i);
        case FieldKind::Time: break;
    }
    throw std::logic_error(std::string(f.name) + " is no number");
}

Readings RecordReader::readings() const {
    Readings out{};
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const ReadingPlace p = reading_place(i);
        out[i] = real(*p.field, p.index);
    }
    return out;
}

std::vector<const glacio::AlarmRow*> RecordReader::active_alarms() const {
    std::vector<const glacio::AlarmRow*> active;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (alarm(row)) active.push_back(&row);
    return active;
}

std::vector<bool> RecordReader::alarm_states() const {
    std::vector<bool> states;
    alarm_states(states);
    return states;
}

void RecordReader::alarm_states(std::vector<bool>& states) const {
    states.resize(glacio::kAlarmCount);
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a) states[a] = alarm(glacio::kAlarmTable[a]);
}

}  // namespace tool
