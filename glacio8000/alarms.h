// The unit's nineteen alarms, reported every round in this order.
//
// Each alarm reads one record byte; it is active when
//   (byte & mask) == value
// which covers the three kinds of test the unit needs: a status-bit byte that
// must be exactly 1 (mask 0xFF, so a cached byte of 2 stays inactive), the
// lock state whose low three bits must read 3, and single lock-out bits.
//
// Keys are not numbered by row: there is no key ending in 5, 10 or 16.
#pragma once

#include "glacio8000/record.h"

#include <cstddef>
#include <cstdint>

namespace glacio {

struct AlarmRow {
    const char* key;          // signal key of the report
    const char* alarm_id;     // alarm id, decimal text
    int level;                // alarm level passed to the host
    const char* name;         // alarm name (UTF-8)
    const char* description;  // alarm description (UTF-8)
    std::size_t offset;       // record byte that the test reads
    std::uint8_t mask;        // bits of that byte that the test looks at
    std::uint8_t value;       // what those bits must equal for the alarm to be active
};

namespace alarm_offset {
constexpr std::size_t bits3 = offsetof(Glacio8000_data_t, bits_82_3);
constexpr std::size_t bits4 = offsetof(Glacio8000_data_t, bits_82_4);
constexpr std::size_t bits5 = offsetof(Glacio8000_data_t, bits_82_5);
constexpr std::size_t lock_state = offsetof(Glacio8000_data_t, lock_state);
constexpr std::size_t lock_flags = offsetof(Glacio8000_data_t, lock_flags);
}  // namespace alarm_offset

constexpr AlarmRow kAlarmTable[] = {
    {"VQZ_Glacio8000_0", "12008", 2, "压缩机高压告警", "空调系统的压缩机高压告警", alarm_offset::bits3 + 0, 0xFF, 1},
    {"VQZ_Glacio8000_1", "12009", 2, "压缩机低压告警", "空调系统的压缩机低压告警", alarm_offset::bits3 + 1, 0xFF, 1},
    {"VQZ_Glacio8000_2", "12006", 2, "温度过高告警", "空调机的回风温度超过设定阈值", alarm_offset::bits3 + 2, 0xFF, 1},
    {"VQZ_Glacio8000_3", "12007", 4, "温度过低告警", "空调机的回风温度低于设定阈值", alarm_offset::bits3 + 3, 0xFF, 1},
    {"VQZ_Glacio8000_4", "12017", 2, "电源故障告警", "电源故障告警", alarm_offset::bits3 + 6, 0xFF, 1},
    {"VQZ_Glacio8000_6", "12017", 2, "主风机维护告警", "主风机维护告警", alarm_offset::bits4 + 2, 0xFF, 1},
    {"glacio8000_7", "12017", 4, "过滤网维护报警", "过滤网维护报警", alarm_offset::bits4 + 4, 0xFF, 1},
    {"glacio8000_8", "12017", 2, "通讯故障报警", "通讯故障报警", alarm_offset::bits4 + 5, 0xFF, 1},
    {"glacio8000_9", "12017", 2, "盘管冻结告警", "盘管冻结告警", alarm_offset::bits4 + 6, 0xFF, 1},
    {"glacio8000_11", "12017", 2, "排气温度故障告警", "排气温度故障告警", alarm_offset::bits5 + 1, 0xFF, 1},
    {"glacio8000_12", "12017", 2, "电源丢失故障告警", "电源丢失故障告警", alarm_offset::bits5 + 2, 0xFF, 1},
    {"glacio8000_13", "12017", 2, "电源过欠压报警", "电源过欠压报警", alarm_offset::bits5 + 3, 0xFF, 1},
    {"glacio8000_14", "12017", 2, "电源缺相报警", "电源缺相报警", alarm_offset::bits5 + 4, 0xFF, 1},
    {"glacio8000_15", "12017", 2, "电源频率偏移报警", "电源频率偏移报警", alarm_offset::bits5 + 5, 0xFF, 1},
    {"glacio8000_17", "12017", 2, "节能卡故障", "节能卡故障", alarm_offset::bits5 + 7, 0xFF, 1},
    {"glacio8000_18", "12017", 2, "锁定", "锁定", alarm_offset::lock_state, 0x07, 3},
    {"glacio8000_19", "12017", 2, "高压锁定", "高压锁定", alarm_offset::lock_flags, 0x01, 0x01},
    {"glacio8000_20", "12017", 2, "低压锁定", "低压锁定", alarm_offset::lock_flags, 0x02, 0x02},
    {"glacio8000_21", "12017", 2, "排气锁定", "排气锁定", alarm_offset::lock_flags, 0x04, 0x04},
};

constexpr std::size_t kAlarmCount = sizeof kAlarmTable / sizeof kAlarmTable[0];
static_assert(kAlarmCount == 19, "the unit reports nineteen alarms");

// The row's state in a record of kRecordSize bytes.
constexpr bool alarm_active(const AlarmRow& row, const unsigned char* record) {
    return (record[row.offset] & row.mask) == row.value;
}

}  // namespace glacio
