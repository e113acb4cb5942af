// The one reader of the 81-byte record: a field of the driver's layout table
// (glacio8000/record.h) by its name, each of its elements typed by the
// field's kind, the float readings as one row, the alarms of the driver's
// alarm table. Every value the host takes out of a record comes through
// here; no other host code works out where in the record a value lies.
#pragma once

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// The field of the layout table named `name`. In a constant expression a
// name the table lacks does not compile.
constexpr const glacio::RecordField& record_field(const char* name) {
    for (const glacio::RecordField& f : glacio::kRecordLayout)
        if (same_text(f.name, name)) return f;
    throw std::out_of_range("no such field of the record");
}

// Bytes [begin, end) of the record.
struct ByteRange {
    std::size_t begin, end;
};

// Where element `i` of `f` lies; i < f.count.
constexpr ByteRange element_bytes(const glacio::RecordField& f, std::size_t i) {
    const std::size_t size = glacio::element_size(f.kind);
    return {f.offset + i * size, f.offset + (i + 1) * size};
}

// Where the whole field lies.
constexpr ByteRange field_bytes(const glacio::RecordField& f) {
    return {f.offset, element_bytes(f, f.count).begin};
}

// The readings: every element of the table's float fields, in table order
// (analog_42[0..2], then analog_47[0..5]).
constexpr std::size_t count_readings() {
    std::size_t n = 0;
    for (const glacio::RecordField& f : glacio::kRecordLayout)
        if (f.kind == glacio::FieldKind::Float) n += f.count;
    return n;
}
constexpr std::size_t kReadingCount = count_readings();
using Readings = std::array<float, kReadingCount>;

// The place in Readings of element 0 of `f`, a float field.
constexpr std::size_t first_reading(const glacio::RecordField& f) {
    std::size_t n = 0;
    for (const glacio::RecordField& g : glacio::kRecordLayout) {
        if (same_text(g.name, f.name)) return n;
        if (g.kind == glacio::FieldKind::Float) n += g.count;
    }
    return n;
}

// Reading `i` of Readings: its field and element.
struct ReadingPlace {
    const glacio::RecordField* field;
    std::size_t index;
};
constexpr ReadingPlace reading_place(std::size_t i) {
    for (const glacio::RecordField& f : glacio::kRecordLayout) {
        if (f.kind != glacio::FieldKind::Float) continue;
        if (i < f.count) return {&f, i};
        i -= f.count;
    }
    throw std::out_of_range("no such reading");
}

// "analog_42[0]": how the tools name reading `i` of Readings.
std::string reading_name(std::size_t i);

struct RecordTime {
    unsigned year, month, day, hour, minute, second;  // as packed by the stand-in host
};

// "2025-03-09 07:05:10", each part as the bytes hold it, even when they are
// no date ("2025-138-09 07:222:10").
std::string time_text(const RecordTime& t);

// True when the parts name a moment of the calendar: year 1 to 9999, month 1
// to 12, a day of that month, hour 0 to 23, minute and second 0 to 59.
bool is_date(const RecordTime& t);

// The time stamp at `stamp` (glacio::kTimeStampSize bytes, get_ttime's layout).
RecordTime time_stamp(const unsigned char* stamp);

// A record's values. Asking for an element past the field's count, or in
// the type of another kind, throws std::logic_error: the caller is wrong,
// not the record.
class RecordReader {
public:
    // `record` holds glacio::kRecordSize bytes.
    explicit RecordReader(const unsigned char* record) : record_(record) {}

    std::uint32_t u32(const glacio::RecordField& f, std::size_t i = 0) const;
    float real(const glacio::RecordField& f, std::size_t i = 0) const;
    // A byte or a status bit as stored.
    std::uint8_t byte(const glacio::RecordField& f, std::size_t i = 0) const;
    RecordTime time(const glacio::RecordField& f) const;
    // A U32, Float, Byte or Bit element as a number.
    double number(const glacio::RecordField& f, std::size_t i = 0) const;
    // The element's bytes as stored, element_size(f.kind) of them.
    const unsigned char* image(const glacio::RecordField& f, std::size_t i = 0) const;

    Readings readings() const;

    bool alarm(const glacio::AlarmRow& row) const;
    // The alarms of the driver's table active in the record, in table order.
    std::vector<const glacio::AlarmRow*> active_alarms() const;
    // Each row of the driver's alarm table: active or not.
    std::vector<bool> alarm_states() const;
    // The same into `states`, whose room is kept from one record to the next.
    void alarm_states(std::vector<bool>& states) const;

private:
    const unsigned char* at(const glacio::RecordField& f, std::size_t i,
                            glacio::FieldKind kind) const {
        if (f.kind != kind) wrong_kind(f);
        return image(f, i);
    }
    [[noreturn]] static void wrong_kind(const glacio::RecordField& f);
    [[noreturn]] static void no_element(const glacio::RecordField& f, std::size_t i);
    const unsigned char* record_;
};

// Inline: the round lines read every reading and alarm of every round.
inline const unsigned char* RecordReader::image(const glacio::RecordField& f, std::size_t i) const {
    if (i >= f.count) no_element(f, i);
    return record_ + element_bytes(f, i).begin;
}

inline float RecordReader::real(const glacio::RecordField& f, std::size_t i) const {
    return glacio::load_float(at(f, i, glacio::FieldKind::Float));
}

inline std::uint8_t RecordReader::byte(const glacio::RecordField& f, std::size_t i) const {
    return *at(f, i,
               f.kind == glacio::FieldKind::Bit ? glacio::FieldKind::Bit : glacio::FieldKind::Byte);
}

inline bool RecordReader::alarm(const glacio::AlarmRow& row) const {
    return glacio::alarm_active(row, record_);
}

}  // namespace tool
