// The record reader: what is put into a record through the driver's layout
// table, or through the driver's record type, is what the reader hands back,
// field by field, and the table it reads by tiles the 81 bytes.
#include "host/record/reader.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {
namespace {

using glacio::FieldKind;
using glacio::RecordField;

// A value of its own for element `i` of field number `n`: the record is
// built from these and read back against them.
float float_value(std::size_t n, std::size_t i) {
    return static_cast<float>(n) * 10.0f + static_cast<float>(i) + 0.5f;
}
std::uint8_t byte_value(std::size_t n, std::size_t i) {
    return static_cast<std::uint8_t>(0x11 * n + i);
}
std::uint8_t bit_value(std::size_t n, std::size_t i) {
    return static_cast<std::uint8_t>((n + i) % 2);
}
constexpr std::uint32_t kDataId = 0xA1B2C3D4;
constexpr unsigned char kTime[7] = {0xEA, 0x07, 12, 18, 17, 20, 1};  // 2026-12-18 17:20:01

// The record written element by element at the places the table gives, by
// the test's own arithmetic.
std::array<unsigned char, glacio::kRecordSize> built_by_table() {
    std::array<unsigned char, glacio::kRecordSize> r{};
    std::size_t n = 0;
    for (const RecordField& f : glacio::kRecordLayout) {
        for (std::size_t i = 0; i < f.count; ++i) {
            unsigned char* at = r.data() + f.offset + i * glacio::element_size(f.kind);
            switch (f.kind) {
                case FieldKind::U32:
                    for (int k = 0; k < 4; ++k)
                        at[k] = static_cast<unsigned char>(kDataId >> (8 * k));
                    break;
                case FieldKind::Float: glacio::store_float(at, float_value(n, i)); break;
                case FieldKind::Byte: *at = byte_value(n, i); break;
                case FieldKind::Bit: *at = bit_value(n, i); break;
                case FieldKind::Time: std::memcpy(at, kTime, sizeof kTime); break;
            }
        }
        ++n;
    }
    return r;
}

TEST(RecordReader, ReadsBackEveryElementPutInThroughTheTable) {
    const auto bytes = built_by_table();
    const RecordReader r(bytes.data());
    std::vector<float> floats;
    std::size_t n = 0;
    for (const RecordField& f : glacio::kRecordLayout) {
        for (std::size_t i = 0; i < f.count; ++i) {
            const std::string where = std::string(f.name) + "[" + std::to_string(i) + "]";
            switch (f.kind) {
                case FieldKind::U32:
                    EXPECT_EQ(r.u32(f, i), kDataId);
                    EXPECT_EQ(r.number(f, i), static_cast<double>(kDataId));
                    break;
                case FieldKind::Float:
                    EXPECT_EQ(r.real(f, i), float_value(n, i)) << where;
                    EXPECT_EQ(r.number(f, i), static_cast<double>(float_value(n, i))) << where;
                    floats.push_back(float_value(n, i));
                    break;
                case FieldKind::Byte:
                    EXPECT_EQ(r.byte(f, i), byte_value(n, i)) << where;
                    EXPECT_EQ(*r.image(f, i), byte_value(n, i)) << where;
                    break;
                case FieldKind::Bit:
                    EXPECT_EQ(r.byte(f, i), bit_value(n, i)) << where;
                    EXPECT_EQ(r.number(f, i), bit_value(n, i)) << where;
                    break;
                case FieldKind::Time: {
                    const RecordTime t = r.time(f);
                    EXPECT_EQ(
                        std::vector<unsigned>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
                        std::vector<unsigned>({2026, 12, 18, 17, 20, 1}));
                    break;
                }
            }
        }
        ++n;
    }
    // The readings are the float elements in table order, named as the tools print them.
    const Readings readings = r.readings();
    EXPECT_EQ(std::vector<float>(readings.begin(), readings.end()), floats);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kReadingCount; ++i) names.push_back(reading_name(i));
    EXPECT_EQ(names, (std::vector<std::string>{"analog_42[0]", "analog_42[1]", "analog_42[2]",
                                               "analog_47[0]", "analog_47[1]", "analog_47[2]",
                                               "analog_47[3]", "analog_47[4]", "analog_47[5]"}));
    EXPECT_EQ(first_reading(record_field("analog_47")), 3u);
}

// The driver's own record type, filled member by member (the floats of
// analog_47 at odd offsets included), reads back by the field names.
TEST(RecordReader, AgreesWithTheDriversRecordType) {
    Glacio8000_data_t d{};
    d.data_id = 5031;
    const float a42[3] = {21.5f, -3.25f, 1e6f};
    const float a47[6] = {0.1f, 230.0f, 49.9f, -40.0f, 7.5f, 1.0f / 3};
    std::memcpy(d.analog_42, a42, sizeof a42);
    std::memcpy(d.analog_47, a47, sizeof a47);
    d.byte_43 = 0x5A;
    d.byte_82_2 = 0xC3;
    d.bits_82_4[7] = 1;
    d.lock_flags = 0x04;
    unsigned char bytes[glacio::kRecordSize];
    std::memcpy(bytes, &d, sizeof bytes);

    const RecordReader r(bytes);
    EXPECT_EQ(r.u32(record_field("data_id")), 5031u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.real(record_field("analog_42"), i), a42[i]);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.real(record_field("analog_47"), i), a47[i]);
    EXPECT_EQ(r.byte(record_field("byte_43")), 0x5A);
    EXPECT_EQ(r.byte(record_field("byte_82_2")), 0xC3);
    EXPECT_EQ(r.byte(record_field("bits_82_4"), 7), 1);
    EXPECT_EQ(r.byte(record_field("bits_82_4"), 6), 0);
    EXPECT_EQ(r.byte(record_field("lock_flags")), 0x04);
}

// Every field's bytes, and each of its elements', lie inside the record and
// together cover each of the 81 bytes exactly once.
TEST(RecordReader, FieldsCoverTheRecordWithoutOverlap) {
    std::array<int, glacio::kRecordSize> covered{};
    for (const RecordField& f : glacio::kRecordLayout) {
        const ByteRange whole = field_bytes(f);
        ASSERT_LE(whole.end, glacio::kRecordSize) << f.name;
        ASSERT_LT(whole.begin, whole.end) << f.name;
        std::size_t next = whole.begin;
        for (std::size_t i = 0; i < f.count; ++i) {
            const ByteRange e = element_bytes(f, i);
            EXPECT_EQ(e.begin, next) << f.name << "[" << i << "]";
            EXPECT_EQ(e.end - e.begin, glacio::element_size(f.kind)) << f.name;
            next = e.end;
        }
        EXPECT_EQ(next, whole.end) << f.name;
        for (std::size_t b = whole.begin; b < whole.end; ++b) ++covered[b];
    }
    for (std::size_t b = 0; b < glacio::kRecordSize; ++b) EXPECT_EQ(covered[b], 1) << "byte " << b;
}

// Each alarm of the driver's table, its condition alone in the record, is
// the one alarm the reader finds active.
TEST(RecordReader, FindsEachAlarmAlone) {
    for (std::size_t a = 0; a < glacio::kAlarmCount; ++a) {
        const glacio::AlarmRow& row = glacio::kAlarmTable[a];
        std::array<unsigned char, glacio::kRecordSize> bytes{};
        bytes[row.offset] = row.value;
        const RecordReader r(bytes.data());
        std::vector<bool> expected(glacio::kAlarmCount, false);
        expected[a] = true;
        EXPECT_EQ(r.alarm_states(), expected) << row.key;
        ASSERT_EQ(r.active_alarms().size(), 1u) << row.key;
        EXPECT_STREQ(r.active_alarms()[0]->key, row.key);
    }
    const std::array<unsigned char, glacio::kRecordSize> none{};
    EXPECT_TRUE(RecordReader(none.data()).active_alarms().empty());
}

// A caller that asks past a field or in another kind's type is told so, and
// nothing is read outside the record.
TEST(RecordReader, RefusesAnElementTheFieldDoesNotHave) {
    const std::array<unsigned char, glacio::kRecordSize> bytes{};
    const RecordReader r(bytes.data());
    EXPECT_THROW(r.real(record_field("analog_42"), 3), std::logic_error);
    EXPECT_THROW(r.byte(record_field("lock_flags"), 1), std::logic_error);
    EXPECT_THROW(r.image(record_field("update_time"), 1), std::logic_error);
    EXPECT_THROW(r.real(record_field("byte_43")), std::logic_error);
    EXPECT_THROW(r.u32(record_field("analog_47")), std::logic_error);
    EXPECT_THROW(r.time(record_field("data_id")), std::logic_error);
    EXPECT_THROW(r.number(record_field("update_time")), std::logic_error);
    EXPECT_THROW(record_field("analog_48"), std::out_of_range);
    EXPECT_THROW(reading_place(kReadingCount), std::out_of_range);
}

}  // namespace
}  // namespace tool
