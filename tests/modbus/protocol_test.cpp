// The Modbus TCP reading of requests and framing, and what the service
// answers from a snapshot: every refusal with its exception, the map's
// values of a unit up, stale, waiting or without its line, and writes
// handed to the inbox.
#include "glacio8000/protocol.h"

#include "glacio8000/alarms.h"
#include "host/modbus/map.h"
#include "host/modbus/protocol.h"
#include "host/modbus/service.h"
#include "host/modbus/sink.h"
#include "host/modbus/unit_ids.h"
#include "host/record/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tool::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ModbusRequest, EachRefusalHasTheExceptionOfItsFault) {
    struct Case {
        const char* what;
        Bytes pdu;
        std::uint8_t exception;
    };
    const Case cases[] = {
        {"a read of 125 registers", {0x04, 0x00, 0x00, 0x00, 0x7D}, 0},
        {"126 registers", {0x04, 0x00, 0x00, 0x00, 0x7E}, kIllegalDataValue},
        {"no register", {0x03, 0x00, 0x00, 0x00, 0x00}, kIllegalDataValue},
        {"2000 inputs", {0x02, 0x00, 0x00, 0x07, 0xD0}, 0},
        {"2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, kIllegalDataValue},
        {"a read one byte short", {0x04, 0x00, 0x00, 0x00}, kIllegalDataValue},
        {"a read one byte long", {0x04, 0x00, 0x00, 0x00, 0x01, 0x00}, kIllegalDataValue},
        {"a range past 65535", {0x04, 0xFF, 0xFF, 0x00, 0x02}, kIllegalDataAddress},
        {"the last address", {0x04, 0xFF, 0xFF, 0x00, 0x01}, 0},
        {"a coil written 0x1234", {0x05, 0x00, 0x00, 0x12, 0x34}, kIllegalDataValue},
        {"a coil written on", {0x05, 0x00, 0x00, 0xFF, 0x00}, 0},
        {"coils whose byte count is off",
         {0x0F, 0x00, 0x00, 0x00, 0x09, 0x01, 0xFF},
         kIllegalDataValue},
        {"registers whose data is short",
         {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01},
         kIllegalDataValue},
        {"124 registers written", {0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}, kIllegalDataValue},
        {"diagnostics", {0x08, 0x00, 0x00, 0x00, 0x00}, kIllegalFunction},
        {"an exception's code", {0x84, 0x02}, kIllegalFunction},
        {"no function at all", {}, kIllegalFunction},
    };
    for (const Case& c : cases) {
        const Parsed p = parse_request(c.pdu.data(), c.pdu.size());
        EXPECT_EQ(p.exception, c.exception) << c.what;
    }
}

TEST(ModbusRequest, WritesCarryTheirValues) {
    const Bytes coils{0x0F, 0x00, 0x03, 0x00, 0x0A, 0x02, 0b0000'0101, 0b0000'0010};
    const Parsed c = parse_request(coils.data(), coils.size());
    ASSERT_EQ(c.exception, 0);
    EXPECT_EQ(c.request.address, 3);
    EXPECT_EQ(c.request.values, (std::vector<std::uint16_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
    const Bytes regs{0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0xFF, 0xFE, 0x00, 0x07};
    const Parsed r = parse_request(regs.data(), regs.size());
    ASSERT_EQ(r.exception, 0);
    EXPECT_EQ(r.request.values, (std::vector<std::uint16_t>{0xFFFE, 7}));
    EXPECT_EQ(write_pdu(r.request), (Bytes{0x10, 0x00, 0x00, 0x00, 0x02}));
}

TEST(ModbusFrame, TheHeaderSaysWhereARequestEnds) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::size_t> size;
    };
    const Case cases[] = {
        {"a whole request",
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01},
         12},
        {"one and a half", {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x04, 0x00, 0x02}, 8},
        {"a header cut short", {0x00, 0x01, 0x00, 0x00, 0x00}, 0},
        {"its PDU not all in", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04}, 0},
        {"another protocol", {0x00, 0x01, 0x00, 0x01}, std::nullopt},
        {"a length of 1", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, std::nullopt},
        {"a length of 255", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF}, std::nullopt},
        {"HTTP", {'G', 'E', 'T', ' ', '/', ' '}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_size(c.bytes.data(), c.bytes.size()), c.size) << c.what;
}

// Records the commands offered; busy when told to be.
class FakeCommands : public Commands {
public:
    bool offer(const ServedUnit&, const ControlRequest& r) override {
        if (busy) return false;
        offered.push_back(r);
        return true;
    }
    bool busy = false;
    std::vector<ControlRequest> offered;
};

std::array<unsigned char, glacio::kRecordSize> record_with(float return_air,
                                                           const char* alarm_key) {
    std::array<unsigned char, glacio::kRecordSize> r{};
    glacio::store_float(r.data() + element_bytes(record_field("analog_42"), 0).begin, return_air);
    glacio::store_float(r.data() + element_bytes(record_field("analog_42"), 1).begin,
                        std::nanf(""));
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (same_text(row.key, alarm_key)) r[row.offset] = row.value;
    return r;
}

class ModbusService : public ::testing::Test {
protected:
    ModbusService() {
        ServedUnit u;
        u.id = 7;
        u.info = &info_;
        u.inbox = &inbox_;
        u.published_once = true;
        u.published = 70000;
        u.abandoned = 3;
        u.published_at = now_ - std::chrono::seconds(4);
        u.record = record_with(23.5f, "glacio8000_7");  // the filter: level 4
        snapshot_.units.push_back(u);
    }

    Answer ask(const Bytes& pdu, bool control = false, std::uint8_t id = 7) {
        const Service s(register_map(fields_), control);
        return s.answer(snapshot_, id, pdu.data(), pdu.size(), now_, commands_);
    }
    std::vector<std::uint16_t> registers(std::uint16_t address, std::uint16_t n) {
        const Answer a =
            ask({0x04, 0, static_cast<std::uint8_t>(address), 0, static_cast<std::uint8_t>(n)});
        EXPECT_EQ(a.exception, 0);
        std::vector<std::uint16_t> w;
        for (std::size_t i = 2; i + 1 < a.pdu.size(); i += 2)
            w.push_back(static_cast<std::uint16_t>(a.pdu[i] << 8 | a.pdu[i + 1]));
        return w;
    }
    std::vector<bool> inputs(std::uint16_t address, std::uint16_t n) {
        const Answer a =
            ask({0x02, 0, static_cast<std::uint8_t>(address), 0, static_cast<std::uint8_t>(n)});
        EXPECT_EQ(a.exception, 0);
        std::vector<bool> b;
        for (std::uint16_t i = 0; i < n && 2u + i / 8u < a.pdu.size(); ++i)
            b.push_back(a.pdu[2 + i / 8] >> (i % 8) & 1);
        return b;
    }
    static float float_of(std::uint16_t high, std::uint16_t low) {
        const std::uint32_t bits = std::uint32_t{high} << 16 | low;
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    ServedUnit& unit() { return snapshot_.units[0]; }

    UnitInfo info_{1, "hall", "/dev/ttyS0"};
    ControlInbox inbox_;
    FakeCommands commands_;
    FieldLabels fields_;
    Snapshot snapshot_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(ModbusService, AUnitUpServesItsStateReadingsAndAlarms) {
    EXPECT_EQ(registers(0, 10),
              (std::vector<std::uint16_t>{1, 4, 1, 70000 - 65536, 0, 3, 0, 0, 0, 1}));
    const std::vector<std::uint16_t> tenths = registers(10, 2);
    EXPECT_EQ(tenths[0], 235);
    EXPECT_EQ(tenths[1], 0x8000) << "a reading that is not a number";
    const std::vector<std::uint16_t> f = registers(20, 4);
    EXPECT_FLOAT_EQ(float_of(f[0], f[1]), 23.5f) << "high word first";
    EXPECT_TRUE(std::isnan(float_of(f[2], f[3])));
    const std::vector<bool> b = inputs(0, 24);
    for (std::size_t i = 0; i < glacio::kAlarmCount; ++i)
        EXPECT_EQ(b[i], same_text(glacio::kAlarmTable[i].key, "glacio8000_7")) << i;
    EXPECT_FALSE(b[20]) << "the data is current";
    EXPECT_TRUE(b[21]);
    EXPECT_FALSE(b[22]) << "no level 2 alarm";
    EXPECT_TRUE(b[23]) << "a level 4 alarm";
}

TEST_F(ModbusService, AUnitNotUpServesNoOldValueAsIfCurrent) {
    for (const auto& [stale, line_up, state] :
         {std::tuple{true, true, 2}, std::tuple{false, false, 3}}) {
        unit().stale = stale;
        unit().line_up = line_up;
        EXPECT_EQ(registers(0, 2),
                  (std::vector<std::uint16_t>{static_cast<std::uint16_t>(state), 4}))
            << "its state, and how old its data is";
        EXPECT_EQ(registers(9, 2), (std::vector<std::uint16_t>{0, 0x8000}));
        const std::vector<std::uint16_t> f = registers(20, 2);
        EXPECT_TRUE(std::isnan(float_of(f[0], f[1])));
        const std::vector<bool> b = inputs(0, 24);
        EXPECT_EQ(std::count(b.begin(), b.end(), true), 1) << "only 'no current data'";
        EXPECT_TRUE(b[20]);
    }
    ServedUnit waiting;
    waiting.id = 7;
    waiting.info = &info_;
    unit() = waiting;
    EXPECT_EQ(registers(0, 2), (std::vector<std::uint16_t>{0, 0xFFFF}))
        << "waiting for its first round";
}

TEST_F(ModbusService, TheSiteScaleIsAppliedBeforeTheTenths) {
    fields_["analog_42[0]"] = {"return air", "°F", 2};
    EXPECT_EQ(registers(10, 1)[0], 470);
}

TEST_F(ModbusService, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* what;
        Bytes pdu;
        bool control;
        std::uint8_t id;
        std::uint8_t exception;
    };
    const Case cases[] = {
        {"an id that is no unit", {0x04, 0, 0, 0, 1}, false, 8, kGatewayTargetFailed},
        {"past the input registers", {0x04, 0, 30, 0, 9}, false, 7, kIllegalDataAddress},
        {"to their end", {0x04, 0, 30, 0, 8}, false, 7, 0},
        {"past the discrete inputs", {0x02, 0, 0, 0, 25}, false, 7, kIllegalDataAddress},
        {"too many registers", {0x04, 0, 0, 0, 126}, false, 7, kIllegalDataValue},
        {"the set-point without control", {0x03, 0, 0, 0, 1}, false, 7, kIllegalFunction},
        {"a write without control", {0x06, 0, 0, 0, 25}, false, 7, kIllegalFunction},
        {"a coil without control", {0x05, 0, 0, 0xFF, 0}, false, 7, kIllegalFunction},
        {"a set-point out of range", {0x06, 0, 0, 0x0C, 0xCD}, true, 7, kIllegalDataValue},
        {"a register no write takes", {0x06, 0, 1, 0, 25}, true, 7, kIllegalDataAddress},
        {"two commands at once", {0x0F, 0, 0, 0, 2, 1, 0b11}, true, 7, kIllegalDataValue},
        {"past the coils", {0x01, 0, 0, 0, 3}, true, 7, kIllegalDataAddress},
    };
    for (const Case& c : cases) {
        const Answer a = ask(c.pdu, c.control, c.id);
        EXPECT_EQ(a.exception, c.exception) << c.what;
        if (c.exception != 0) {
            EXPECT_EQ(a.pdu, (Bytes{static_cast<std::uint8_t>(c.pdu[0] | 0x80), c.exception}))
                << c.what;
        }
    }
    EXPECT_TRUE(commands_.offered.empty());
}

TEST_F(ModbusService, WritesBecomeCommandsOfTheUnit) {
    EXPECT_EQ(ask({0x06, 0, 0, 0xFF, 0xE7}, true).pdu, (Bytes{0x06, 0, 0, 0xFF, 0xE7}));
    EXPECT_EQ(ask({0x05, 0, 1, 0xFF, 0}, true).exception, 0);
    EXPECT_EQ(ask({0x05, 0, 0, 0, 0}, true).exception, 0) << "off sends nothing";
    EXPECT_EQ(ask({0x10, 0, 0, 0, 1, 2, 0x0C, 0xCC}, true).exception, 0);
    ASSERT_EQ(commands_.offered.size(), 3u);
    EXPECT_EQ(commands_.offered[0].code, 106);
    EXPECT_EQ(commands_.offered[0].value, -25);
    EXPECT_EQ(commands_.offered[1].code, 102);
    EXPECT_EQ(commands_.offered[2].value, glacio::kSetpointMax);
    commands_.busy = true;
    EXPECT_EQ(ask({0x05, 0, 0, 0xFF, 0}, true).exception, kServerDeviceBusy);
}

TEST(ModbusSinkState, ControlEventsFromAnySenderAreReadBack) {
    UnitInfo info{1, "", "/dev/ttyS0"};
    ModbusSink sink({{&info, 1, nullptr}});
    sink.offered(&info, 106);
    EXPECT_EQ(sink.snapshot()->units[0].control.outcome, ControlOutcome::Waiting);
    const ControlRequest request{106, 21, "106:21"};
    ControlEvent e;
    e.request = &request;
    e.sent = e.answered = e.have_status = true;
    e.status = glacio::CTL_OK;
    sink.control(Stamp::now(&info), e);
    const ServedControl c = sink.snapshot()->units[0].control;
    EXPECT_EQ(c.outcome, ControlOutcome::CarriedOut);
    EXPECT_EQ(c.setpoint, std::optional<std::int16_t>(21));
    e.status = glacio::CTL_FAILED;
    sink.control(Stamp::now(&info), e);
    EXPECT_EQ(sink.snapshot()->units[0].control.outcome, ControlOutcome::Failed);
    EXPECT_EQ(sink.snapshot()->units[0].control.setpoint, std::optional<std::int16_t>(21))
        << "the last carried out";
    sink.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyS0", "gone", 0});
    EXPECT_EQ(sink.snapshot()->units[0].state(), UnitState::LineLost);
}

UnitOptions unit_at(int address, const std::string& name = "") {
    UnitOptions u;
    u.address = address;
    u.name = name;
    return u;
}

TEST(ModbusUnitIds, TwoUnitsWithOneIdAreNamedWithTheFix) {
    LineOptions a, b;
    a.units = {unit_at(1, "hall")};
    b.units = {unit_at(1, "store")};
    EXPECT_EQ(unit_id_clash({a, b}),
              "unit hall (lines[0], address 1) and unit store (lines[1], address 1) both have "
              "Modbus unit id 1; "
              "give one of them a \"modbus_id\" in the configuration");
    b.units[0].modbus_id = 2;
    EXPECT_EQ(unit_id_clash({a, b}), "");
    a.units.push_back(unit_at(2));
    EXPECT_NE(unit_id_clash({a, b}).find("unit 2 (lines[0], address 2) and unit store"),
              std::string::npos);
    LineOptions high;
    high.units = {unit_at(250)};
    EXPECT_NE(unit_id_clash({high}).find("no Modbus unit id from 1 to 247"), std::string::npos);
}

TEST(ModbusMap, TheShippedCsvIsTheMap) {
    std::ifstream in(GLACIO_MODBUS_CSV, std::ios::binary);
    std::stringstream shipped;
    shipped << in.rdbuf();
    EXPECT_EQ(shipped.str(), map_csv(register_map()))
        << "regenerate deploy/modbus/register-map.csv";
}

TEST(ModbusMap, FieldsNameTheReadingsInTheCsv) {
    FieldLabels fields;
    fields["analog_42[0]"] = {"return air, hall", "°C", 1};
    const std::string csv = map_csv(register_map(fields));
    EXPECT_NE(csv.find("input register,10,30011,int16,\"return air, hall\",°C,0.1,read,"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("input register,20,30021,float32,\"return air, hall\",°C,1,read,"),
              std::string::npos);
}

}  // namespace
}  // namespace tool::modbus
