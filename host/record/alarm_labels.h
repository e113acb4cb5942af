// English labels of the unit's alarms, and the words of their levels. The
// driver's alarm table (glacio8000/alarms.h) holds the names the unit's
// owners see, in Chinese; this table gives each row its meaning in English,
// row for row, and the compiler refuses a table that is out of step with it. Every output names
// an alarm by alarm_title(): its label with its key; the unit's own text
// follows where there is room for it.
#pragma once

#include "glacio8000/alarms.h"
#include "host/record/reader.h"

#include <cstddef>
#include <string>

namespace tool {

struct AlarmLabel {
    const char* key;    // the driver's key of the row
    const char* label;  // what the alarm means
};

constexpr AlarmLabel kAlarmLabels[] = {
    {"VQZ_Glacio8000_0", "compressor high pressure"},
    {"VQZ_Glacio8000_1", "compressor low pressure"},
    {"VQZ_Glacio8000_2", "return air temperature too high"},
    {"VQZ_Glacio8000_3", "return air temperature too low"},
    {"VQZ_Glacio8000_4", "power supply fault"},
    {"VQZ_Glacio8000_6", "main fan maintenance due"},
    {"glacio8000_7", "filter maintenance due"},
    {"glacio8000_8", "communication fault"},
    {"glacio8000_9", "coil frozen"},
    {"glacio8000_11", "discharge temperature fault"},
    {"glacio8000_12", "power supply lost"},
    {"glacio8000_13", "supply over- or under-voltage"},
    {"glacio8000_14", "supply phase missing"},
    {"glacio8000_15", "supply frequency off nominal"},
    {"glacio8000_17", "energy-saving card fault"},
    {"glacio8000_18", "locked out"},
    {"glacio8000_19", "high-pressure lock-out"},
    {"glacio8000_20", "low-pressure lock-out"},
    {"glacio8000_21", "discharge lock-out"},
};

constexpr bool labels_follow_the_alarm_table() {
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        if (!same_text(kAlarmLabels[i].key, glacio::kAlarmTable[i].key)) return false;
    return true;
}

static_assert(sizeof kAlarmLabels / sizeof kAlarmLabels[0] == glacio::kAlarmCount,
              "one label per alarm of the driver's table");
static_assert(labels_follow_the_alarm_table(), "labels in the order and with the keys of the table");

// The label of a row of the driver's table. Found by the row's key: each
// translation unit has a copy of that constexpr table of its own, so a
// pointer to a row says nothing about its place in another copy.
inline const char* alarm_label(const glacio::AlarmRow& row) {
    for (const AlarmLabel& l : kAlarmLabels)
        if (same_text(l.key, row.key)) return l.label;
    return "";
}

// What an alarm's level (the driver's table passes 2 or 4 to the host)
// asks of the people who look after the unit.
struct AlarmLevel {
    int level;
    const char* name;     // one word, as alerting names a severity
    const char* meaning;  // what to do about it
};

constexpr AlarmLevel kAlarmLevels[] = {
    {2, "critical", "a fault that needs attention now"},
    {4, "maintenance", "no harm yet; see to it at the next maintenance visit"},
};

constexpr const AlarmLevel* find_alarm_level(int level) {
    for (const AlarmLevel& l : kAlarmLevels)
        if (l.level == level) return &l;
    return nullptr;
}

constexpr bool every_level_has_words() {
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (find_alarm_level(row.level) == nullptr) return false;
    return true;
}

static_assert(every_level_has_words(), "words for every level of the driver's alarm table");

// The words of a row's level.
constexpr const AlarmLevel& alarm_level(const glacio::AlarmRow& row) {
    return *find_alarm_level(row.level);
}

// "energy-saving card fault (glacio8000_17)".
inline std::string alarm_title(const glacio::AlarmRow& row) {
    return std::string(alarm_label(row)) + " (" + row.key + ")";
}

// The label of a key read back from a file; "" for a key the table does
// not have.
inline const char* alarm_label(const std::string& key) {
    for (const AlarmLabel& l : kAlarmLabels)
        if (key == l.key) return l.label;
    return "";
}

// alarm_title() of a key read back from a file; the key alone for a key the
// table does not have.
inline std::string alarm_title(const std::string& key) {
    const char* label = alarm_label(key);
    return *label == '\0' ? key : std::string(label) + " (" + key + ")";
}

}  // namespace tool
