// The register map every unit id serves: one table of rows, from which the
// server answers, the CSV for BMS tools is written and docs/modbus.md's
// table is checked. Addresses are the PDU's (from 0); the conventional
// references (30001...) are the address plus the table's base plus one.
#pragma once

#include "host/options/options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tool::modbus {

enum class Table { Coil, DiscreteInput, InputRegister, HoldingRegister };

// How a row's words or bit hold its value. 32-bit values take two
// registers, the high word first.
enum class Type { Bit, U16, S16, U32, F32 };

// Where a row's value comes from.
enum class Source {
    State,           // the unit's state (UnitState)
    Age,             // seconds since the last round published
    Published,       // rounds published
    Abandoned,       // rounds abandoned
    ControlCode,     // the code of the last control command
    ControlOutcome,  // how it went (ControlOutcome)
    ControlStatus,   // the status the unit read back for it
    AlarmCount,      // alarms active
    ReadingTenths,   // reading `index` in tenths
    ReadingFloat,    // reading `index` as a float
    Alarm,           // alarm `index` of the driver's table
    NoData,          // the unit has no current data
    AnyAlarm,        // some alarm is active
    LevelAlarm,      // some alarm of level `index` is active
    Command,         // coil: send control code `index`
    Setpoint,        // holding register: the set-point
};

struct MapRow {
    Table table = Table::InputRegister;
    std::uint16_t address = 0;
    Type type = Type::U16;
    Source source = Source::State;
    int index = 0;
    std::string name;         // the site's name of a reading where `fields` gives one
    std::string unit;         // of what the value holds ("°C", "s"); "" for none
    double scale = 1;         // the value is what it stands for times this
    std::string description;  // for an integrator, in one line
    bool control = false;     // served only with --modbus-control
    double site_scale = 1;    // a reading: `fields`' scale, applied before it is served
};

// The words a row takes: 2 for 32-bit values, else 1.
std::size_t words_of(Type t);
// Where a table's addresses end: one past its last row's last word.
std::uint16_t table_end(const std::vector<MapRow>& map, Table t);

// The map, with the readings named, in units and scaled as `fields` says.
std::vector<MapRow> register_map(const FieldLabels& fields = {});

// The map as CSV, a header line first: table, address, reference, type,
// name, unit, scale, access, description.
std::string map_csv(const std::vector<MapRow>& map);

// "input register", "discrete input", "coil", "holding register".
const char* table_name(Table t);
// The function code that reads the table.
std::uint8_t read_function(Table t);

}  // namespace tool::modbus
