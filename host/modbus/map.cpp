#include "host/modbus/map.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "host/options/shown_reading.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace tool::modbus {

namespace {

// Where the blocks of the tables start; what lies between reads 0.
constexpr std::uint16_t kTenthsStart = 10;
constexpr std::uint16_t kFloatStart = 20;
constexpr std::uint16_t kNoDataInput = 20;
static_assert(kTenthsStart + kReadingCount <= kFloatStart,
              "the readings in tenths end before the floats");
static_assert(glacio::kAlarmCount <= kNoDataInput, "the alarms end before the summaries");

const char* type_name(Type t) {
    switch (t) {
        case Type::Bit: return "bit";
        case Type::U16: return "uint16";
        case Type::S16: return "int16";
        case Type::U32: return "uint32";
        case Type::F32: return "float32";
    }
    return "";
}

int reference_base(Table t) {
    switch (t) {
        case Table::Coil: return 1;
        case Table::DiscreteInput: return 10001;
        case Table::InputRegister: return 30001;
        case Table::HoldingRegister: return 40001;
    }
    return 0;
}

// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string csv(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

std::size_t words_of(Type t) { return t == Type::U32 || t == Type::F32 ? 2 : 1; }

std::uint16_t table_end(const std::vector<MapRow>& map, Table t) {
    std::size_t end = 0;
    for (const MapRow& r : map)
        if (r.table == t) end = std::max(end, r.address + words_of(r.type));
    return static_cast<std::uint16_t>(end);
}

const char* table_name(Table t) {
    switch (t) {
        case Table::Coil: return "coil";
        case Table::DiscreteInput: return "discrete input";
        case Table::InputRegister: return "input register";
        case Table::HoldingRegister: return "holding register";
    }
    return "";
}

std::uint8_t read_function(Table t) {
    switch (t) {
        case Table::Coil: return 0x01;
        case Table::DiscreteInput: return 0x02;
        case Table::InputRegister: return 0x04;
        case Table::HoldingRegister: return 0x03;
    }
    return 0;
}

std::vector<MapRow> register_map(const FieldLabels& fields) {
    using T = Table;
    std::vector<MapRow> m{
        {T::InputRegister, 0, Type::U16, Source::State, 0, "unit state", "", 1,
         "0 waiting for its first round, 1 up, 2 stale (rounds failing), 3 serial line lost",
         false},
        {T::InputRegister, 1, Type::U16, Source::Age, 0, "data age", "s", 1,
         "seconds since the last round published; 65535 before the first (and at most)", false},
        {T::InputRegister, 2, Type::U32, Source::Published, 0, "rounds published", "", 1,
         "rounds whose record was published since the run began", false},
        {T::InputRegister, 4, Type::U32, Source::Abandoned, 0, "rounds abandoned", "", 1,
         "rounds given up (no answer, refused answers) since the run began", false},
        {T::InputRegister, 6, Type::U16, Source::ControlCode, 0, "last control code", "", 1,
         "code of the last control command for the unit (100, 102, 106); 0 before any", false},
        {T::InputRegister, 7, Type::U16, Source::ControlOutcome, 0, "last control outcome", "", 1,
         "0 none yet, 1 waiting to be sent, 2 carried out, 3 failed, 4 not sent or no answer",
         false},
        {T::InputRegister, 8, Type::S16, Source::ControlStatus, 0, "last control status", "", 1,
         "the status read back: -1 pending, 1 ok, 2 unsupported, 3 failed; 0 none read", false},
        {T::InputRegister, 9, Type::U16, Source::AlarmCount, 0, "alarms active", "", 1,
         "how many of the nineteen alarms are active; 0 without current data", false},
    };
    // Each reading twice: in tenths, then as a float.
    const ShownReadings shown(fields);
    for (const bool tenths : {true, false})
        for (std::size_t i = 0; i < kReadingCount; ++i) {
            const ShownReading r = shown.label(i);
            const std::string key(r.key), name(r.title()), unit(r.unit);
            const FieldLabel* label = field_label(fields, key);
            const double scale = label != nullptr ? label->scale : 1;
            const std::string what = key + (scale != 1 ? " times " + number(scale) : "");
            if (tenths)
                m.push_back({T::InputRegister, static_cast<std::uint16_t>(kTenthsStart + i),
                             Type::S16, Source::ReadingTenths, static_cast<int>(i), name, unit, 0.1,
                             what + " in tenths; -32768 when not current or not a number", false,
                             scale});
            else
                m.push_back({T::InputRegister, static_cast<std::uint16_t>(kFloatStart + 2 * i),
                             Type::F32, Source::ReadingFloat, static_cast<int>(i), name, unit, 1,
                             what + ", IEEE 754 high word first; NaN when not current", false,
                             scale});
        }
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
        const glacio::AlarmRow& row = glacio::kAlarmTable[i];
        m.push_back({T::DiscreteInput, static_cast<std::uint16_t>(i), Type::Bit, Source::Alarm,
                     static_cast<int>(i), alarm_label(row), "", 1,
                     std::string("alarm ") + row.key + " (id " + row.alarm_id + ", level " +
                         std::to_string(row.level) + "); 0 without current data",
                     false});
    }
    m.push_back(
        {T::DiscreteInput, kNoDataInput, Type::Bit, Source::NoData, 0, "no current data", "", 1,
         "1 while the unit is not up (waiting, stale or line lost): its values are not current",
         false});
    m.push_back({T::DiscreteInput, kNoDataInput + 1, Type::Bit, Source::AnyAlarm, 0, "any alarm",
                 "", 1, "1 while some alarm is active", false});
    std::set<int> levels;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) levels.insert(row.level);
    std::uint16_t at = kNoDataInput + 2;
    for (const int level : levels)
        m.push_back({T::DiscreteInput, at++, Type::Bit, Source::LevelAlarm, level,
                     "any level " + std::to_string(level) + " alarm", "", 1,
                     "1 while some alarm of level " + std::to_string(level) + " is active", false});
    std::uint16_t coil = 0;
    for (const glacio::ControlCode& c : glacio::kControlCodes) {
        if (c.action != glacio::ControlAction::Send || c.setpoint) continue;
        m.push_back({T::Coil, coil++, Type::Bit, Source::Command, c.code,
                     "command " + std::to_string(c.code), "", 1,
                     "write 1 to send control code " + std::to_string(c.code) +
                         " (0 does nothing); reads 1 while it waits to be sent",
                     true});
    }
    m.push_back({T::HoldingRegister, 0, Type::S16, Source::Setpoint, 0, "set-point", "", 1,
                 "write a whole number from -" + std::to_string(glacio::kSetpointMax) + " to " +
                     std::to_string(glacio::kSetpointMax) +
                     " to send control code 106; reads the last carried out, -32768 before any",
                 true});
    return m;
}

std::string map_csv(const std::vector<MapRow>& map) {
    std::string out = "table,address,reference,type,name,unit,scale,access,description\n";
    for (const MapRow& r : map) {
        const bool written = r.table == Table::Coil || r.table == Table::HoldingRegister;
        out += csv(table_name(r.table)) + "," + std::to_string(r.address) + "," +
               std::to_string(reference_base(r.table) + r.address) + "," + type_name(r.type) + "," +
               csv(r.name) + "," + csv(r.unit) + "," + number(r.scale) + "," +
               (written ? "read-write (--modbus-control)" : "read") + "," + csv(r.description) +
               "\n";
    }
    return out;
}

}  // namespace tool::modbus
