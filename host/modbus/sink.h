// run --modbus: a sink that keeps what the Modbus server serves, from the
// event stream. The poll loop updates the units' state and swaps in a new
// snapshot at the end of a round and whenever a unit or its line changes;
// the server's thread reads snapshots, so no client can hold up a line.
#pragma once

#include "glacio8000/record.h"
#include "host/events/events.h"
#include "host/events/inbox.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tool::modbus {

// Input register 0.
enum class UnitState : std::uint16_t { Waiting = 0, Up = 1, Stale = 2, LineLost = 3 };

// Input register 7.
enum class ControlOutcome : std::uint16_t {
    None = 0,
    Waiting = 1,
    CarriedOut = 2,
    Failed = 3,
    NoAnswer = 4
};

struct ServedControl {
    std::uint16_t code = 0;  // of the last command; 0 before any
    ControlOutcome outcome = ControlOutcome::None;
    std::int16_t status = 0;               // read back; 0 when none was
    std::optional<std::int16_t> setpoint;  // the last carried out
};

// A unit as the server answers for it.
struct ServedUnit {
    std::uint8_t id = 1;  // its Modbus unit id
    const UnitInfo* info = nullptr;
    ControlInbox* inbox = nullptr;  // null: it takes no commands
    bool published_once = false;
    bool stale = false;
    bool line_up = true;
    std::chrono::steady_clock::time_point published_at{};
    std::uint32_t published = 0;
    std::uint32_t abandoned = 0;
    std::array<unsigned char, glacio::kRecordSize> record{};  // the last published
    ServedControl control;
    UnitState state() const;
};

struct Snapshot {
    std::vector<ServedUnit> units;
    // The unit with Modbus unit id `id`; null when none has it.
    const ServedUnit* find(std::uint8_t id) const;
};

// A unit handed to the sink: its id is unique among those handed with it.
struct ModbusUnit {
    const UnitInfo* info = nullptr;
    std::uint8_t id = 1;
    ControlInbox* inbox = nullptr;
};

class ModbusSink : public Sink {
public:
    explicit ModbusSink(const std::vector<ModbusUnit>& units);

    // The units from now on (after a reload), called between events: a
    // unit kept keeps its state, under its new id; a new one waits for its
    // first round.
    void set_units(const std::vector<ModbusUnit>& units);

    void line(const Stamp&, const LineEvent&) override;
    void round(const Stamp&, const RoundEvent&) override;
    void unit(const Stamp&, const UnitEvent&) override;
    void control(const Stamp&, const ControlEvent&) override;
    void round_end() override;
    bool takes_frames() const override { return false; }
    bool takes_raw() const override { return false; }

    // The state last published; never null. Any thread.
    std::shared_ptr<const Snapshot> snapshot() const;
    // The server: a command for `unit` was taken into its inbox; it shows
    // as waiting at once. Any thread.
    void offered(const UnitInfo* unit, std::uint16_t code);

private:
    ServedUnit* state_of(const UnitInfo* unit);
    void publish();

    mutable std::mutex mutex_;  // units_ and snapshot_
    std::vector<ServedUnit> units_;
    std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace tool::modbus
