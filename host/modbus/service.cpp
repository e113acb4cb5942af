#include "host/modbus/service.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "host/options/shown_reading.h"
#include "host/record/reader.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tool::modbus {

namespace {

constexpr std::uint16_t kNotAvailable = 0x8000;

std::uint16_t saturated16(std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF));
}

// The words of `row` (one or two) for unit `u`.
std::vector<std::uint16_t> row_words(const MapRow& row, const ServedUnit& u,
                                     std::chrono::steady_clock::time_point now) {
    const bool up = u.state() == UnitState::Up;
    const RecordReader reader(u.record.data());
    const auto u32 = [](std::uint32_t v) {
        return std::vector<std::uint16_t>{static_cast<std::uint16_t>(v >> 16),
                                          static_cast<std::uint16_t>(v)};
    };
    // A reading as every output shows it (times the site's scale); NaN
    // without current data.
    const auto reading = [&] {
        if (!up) return std::numeric_limits<double>::quiet_NaN();
        return shown_value(reader.readings()[static_cast<std::size_t>(row.index)], row.site_scale);
    };
    switch (row.source) {
        case Source::State: return {static_cast<std::uint16_t>(u.state())};
        case Source::Age: {
            if (!u.published_once) return {0xFFFF};
            const auto s =
                std::chrono::duration_cast<std::chrono::seconds>(now - u.published_at).count();
            return {saturated16(static_cast<std::uint64_t>(std::max<long long>(s, 0)))};
        }
        case Source::Published: return u32(u.published);
        case Source::Abandoned: return u32(u.abandoned);
        case Source::ControlCode: return {u.control.code};
        case Source::ControlOutcome: return {static_cast<std::uint16_t>(u.control.outcome)};
        case Source::ControlStatus: return {static_cast<std::uint16_t>(u.control.status)};
        case Source::AlarmCount: {
            if (!up) return {0};
            return {static_cast<std::uint16_t>(reader.active_alarms().size())};
        }
        case Source::ReadingTenths: {
            // Rounded from the shown digits: 2.35 is 24 tenths.
            long long tenths = 0;
            if (!decimal_units(reading(), 1, tenths) || tenths < -32767 || tenths > 32767)
                return {kNotAvailable};
            return {static_cast<std::uint16_t>(static_cast<std::int16_t>(tenths))};
        }
        case Source::ReadingFloat: {
            const float v = static_cast<float>(reading());
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            return u32(bits);
        }
        case Source::Setpoint:
            return {u.control.setpoint ? static_cast<std::uint16_t>(*u.control.setpoint)
                                       : kNotAvailable};
        default: return {0};
    }
}

bool row_bit(const MapRow& row, const ServedUnit& u) {
    const bool up = u.state() == UnitState::Up;
    const RecordReader reader(u.record.data());
    switch (row.source) {
        case Source::Alarm: return up && reader.alarm(glacio::kAlarmTable[row.index]);
        case Source::NoData: return !up;
        case Source::AnyAlarm: return up && !reader.active_alarms().empty();
        case Source::LevelAlarm:
            if (!up) return false;
            for (const glacio::AlarmRow* a : reader.active_alarms())
                if (a->level == row.index) return true;
            return false;
        case Source::Command:
            return u.control.outcome == ControlOutcome::Waiting && u.control.code == row.index;
        default: return false;
    }
}

const MapRow* row_at(const std::vector<MapRow>& map, Table t, std::uint16_t address) {
    for (const MapRow& r : map)
        if (r.table == t && address >= r.address && address < r.address + words_of(r.type))
            return &r;
    return nullptr;
}

Answer refusal(std::uint8_t function, std::uint8_t exception) {
    return {exception_pdu(function, exception), exception};
}

}  // namespace

std::vector<std::uint16_t> Service::words(Table t, const ServedUnit& u, std::uint16_t address,
                                          std::uint16_t n,
                                          std::chrono::steady_clock::time_point now) const {
    std::vector<std::uint16_t> out;
    for (std::uint32_t a = address; a < std::uint32_t{address} + n; ++a) {
        const MapRow* row = row_at(map_, t, static_cast<std::uint16_t>(a));
        if (row == nullptr) {
            out.push_back(0);
            continue;
        }
        out.push_back(row_words(*row, u, now).at(a - row->address));
    }
    return out;
}

std::vector<bool> Service::bits(Table t, const ServedUnit& u, std::uint16_t address,
                                std::uint16_t n) const {
    std::vector<bool> out;
    for (std::uint32_t a = address; a < std::uint32_t{address} + n; ++a) {
        const MapRow* row = row_at(map_, t, static_cast<std::uint16_t>(a));
        out.push_back(row != nullptr && row_bit(*row, u));
    }
    return out;
}

Answer Service::answer(const Snapshot& snapshot, std::uint8_t unit, const std::uint8_t* pdu,
                       std::size_t size, std::chrono::steady_clock::time_point now,
                       Commands& commands) const {
    const std::uint8_t function = size > 0 ? pdu[0] : 0;
    const ServedUnit* u = snapshot.find(unit);
    if (u == nullptr) return refusal(function, kGatewayTargetFailed);
    const Parsed p = parse_request(pdu, size);
    if (p.exception != 0) return refusal(function, p.exception);
    const Request& r = p.request;
    switch (r.function) {
        case kReadInputRegisters: return read(*u, r, Table::InputRegister, now);
        case kReadDiscreteInputs: return read(*u, r, Table::DiscreteInput, now);
        default: break;
    }
    if (!control_) return refusal(function, kIllegalFunction);
    switch (r.function) {
        case kReadCoils: return read(*u, r, Table::Coil, now);
        case kReadHoldingRegisters: return read(*u, r, Table::HoldingRegister, now);
        default: return write(*u, r, commands);
    }
}

Answer Service::read(const ServedUnit& u, const Request& r, Table t,
                     std::chrono::steady_clock::time_point now) const {
    if (std::uint32_t{r.address} + r.quantity > table_end(map_, t))
        return refusal(r.function, kIllegalDataAddress);
    if (t == Table::InputRegister || t == Table::HoldingRegister)
        return {registers_pdu(r.function, words(t, u, r.address, r.quantity, now)), 0};
    return {bits_pdu(r.function, bits(t, u, r.address, r.quantity)), 0};
}

Answer Service::write(const ServedUnit& u, const Request& r, Commands& commands) const {
    const bool coils = r.function == kWriteSingleCoil || r.function == kWriteMultipleCoils;
    const Table t = coils ? Table::Coil : Table::HoldingRegister;
    if (std::uint32_t{r.address} + r.quantity > table_end(map_, t))
        return refusal(r.function, kIllegalDataAddress);
    // At most one command: the unit takes one at a time.
    std::optional<ControlRequest> request;
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        const MapRow* row = row_at(map_, t, static_cast<std::uint16_t>(r.address + i));
        if (row == nullptr) return refusal(r.function, kIllegalDataAddress);
        if (coils && r.values[i] == 0) continue;
        if (request) return refusal(r.function, kIllegalDataValue);
        ControlRequest c;
        if (row->source == Source::Setpoint) {
            const auto v = static_cast<std::int16_t>(r.values[i]);
            if (v < -glacio::kSetpointMax || v > glacio::kSetpointMax)
                return refusal(r.function, kIllegalDataValue);
            for (const glacio::ControlCode& code : glacio::kControlCodes)
                if (code.action == glacio::ControlAction::Send && code.setpoint) c.code = code.code;
            c.value = v;
            c.text = std::to_string(c.code) + ":" + std::to_string(v);
        } else {
            c.code = row->index;
            c.text = std::to_string(c.code);
        }
        request = c;
    }
    if (request && u.inbox == nullptr) return refusal(r.function, kServerDeviceFailure);
    if (request && !commands.offer(u, *request)) return refusal(r.function, kServerDeviceBusy);
    return {write_pdu(r), 0};
}

}  // namespace tool::modbus
