// What the server answers to one request: the unit id looked up in the
// snapshot, the request read, the map's rows read out of the unit's state
// (its record through the record's one reader), a write handed on as a
// control command.
#pragma once

#include "host/modbus/map.h"
#include "host/modbus/protocol.h"
#include "host/modbus/sink.h"
#include "host/options/options.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tool::modbus {

// Where writes go: the unit's inbox. False when the unit has a command
// pending already.
class Commands {
public:
    virtual ~Commands() = default;
    virtual bool offer(const ServedUnit& unit, const ControlRequest& request) = 0;
};

struct Answer {
    std::vector<std::uint8_t> pdu;
    std::uint8_t exception = 0;  // 0 unless `pdu` is an exception
};

class Service {
public:
    // `control`: coils and holding registers are served (--modbus-control).
    Service(std::vector<MapRow> map, bool control) : map_(std::move(map)), control_(control) {}

    // An id that is no unit answers 0x0B, as a gateway whose target does
    // not answer. Without control, the functions of coils and holding
    // registers answer 0x01. A read past the end of its table, or a write
    // to an address that takes none, answers 0x02; reserved addresses
    // inside a table read 0. A write answers once the command is taken
    // into the unit's inbox (its outcome is read back from input
    // registers 6 to 8): 0x03 for a value the command cannot carry, 0x06
    // while the unit has a command pending.
    Answer answer(const Snapshot& snapshot, std::uint8_t unit, const std::uint8_t* pdu,
                  std::size_t size, std::chrono::steady_clock::time_point now,
                  Commands& commands) const;

    // The words of the input or holding registers [address, address + n).
    std::vector<std::uint16_t> words(Table t, const ServedUnit& u, std::uint16_t address,
                                     std::uint16_t n,
                                     std::chrono::steady_clock::time_point now) const;
    std::vector<bool> bits(Table t, const ServedUnit& u, std::uint16_t address,
                           std::uint16_t n) const;

    const std::vector<MapRow>& map() const { return map_; }

private:
    Answer read(const ServedUnit& u, const Request& r, Table t,
                std::chrono::steady_clock::time_point now) const;
    Answer write(const ServedUnit& u, const Request& r, Commands& commands) const;

    std::vector<MapRow> map_;
    bool control_;
};

}  // namespace tool::modbus
