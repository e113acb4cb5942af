#include "host/record/reader.h"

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
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) states.push_back(alarm(row));
    return states;
}

}  // namespace tool
