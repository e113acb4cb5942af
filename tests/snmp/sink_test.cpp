// The SNMP sink and its tree in process: what the events make of the
// tables and the notifications, readings in tenths, the enterprise arc.
#include "host/snmp/sink.h"

#include "glacio8000/alarms.h"
#include "host/options/shown_reading.h"
#include "host/record/reader.h"
#include "host/snmp/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tool {
namespace {

const glacio::AlarmRow& row_of(const char* key) {
    for (const glacio::AlarmRow& r : glacio::kAlarmTable)
        if (std::strcmp(r.key, key) == 0) return r;
    throw std::logic_error("no such alarm");
}

std::size_t row_index(const char* key) {
    return static_cast<std::size_t>(&row_of(key) - glacio::kAlarmTable);
}

// A published round of `unit` whose record holds `first` as analog_42[0]
// and, of the alarm table, `alarm` alone active (none for nullptr).
RoundEvent published(float first, const char* alarm) {
    RoundEvent e;
    e.outcome = RoundEvent::Published;
    for (const glacio::AlarmRow& r : glacio::kAlarmTable)
        e.record[r.offset] = static_cast<unsigned char>((e.record[r.offset] & ~r.mask) | (~r.value & r.mask));
    if (alarm != nullptr) {
        const glacio::AlarmRow& r = row_of(alarm);
        e.record[r.offset] = static_cast<unsigned char>((e.record[r.offset] & ~r.mask) | r.value);
    }
    const ByteRange at = element_bytes(record_field("analog_42"), 0);
    std::memcpy(&e.record[at.begin], &first, sizeof first);
    return e;
}

Stamp at(const UnitInfo& u, long long seconds) {
    Stamp s;
    s.wall = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    s.unit = &u;
    return s;
}

class SnmpSinkTest : public ::testing::Test {
protected:
    UnitInfo a{7, "hall", "/dev/ttyA"};
    UnitInfo b{3, "", "/dev/ttyA"};
    UnitInfo c{9, "roof", "/dev/ttyB"};
    SnmpSink sink{{&a, &b, &c}};
    const Oid root = enterprise_root("32473");

    SnmpTree tree() const { return build_tree(root, *sink.snapshot()); }
    static Oid column(std::uint32_t table, std::uint32_t col, std::initializer_list<std::uint32_t> index) {
        Oid o{1, 3, 6, 1, 4, 1, 32473, 1, table, 1, col};
        o.insert(o.end(), index);
        return o;
    }
    std::int64_t number(const Oid& o) const {
        const SnmpTree t = tree();
        const auto it = t.find(o);
        if (it == t.end()) ADD_FAILURE() << oid_text(o) << " not served";
        return it == t.end() ? -1 : it->second.number;
    }
};

// Rows are the units' numbers, in the run's order; the address is a column.
TEST_F(SnmpSinkTest, UnitsNumberedInTheRunsOrderWaitingUntilTheirFirstRound) {
    const SnmpSnapshot& s = *sink.snapshot();
    ASSERT_EQ(s.units.size(), 3u);
    EXPECT_EQ(s.units[0].address, 7);
    EXPECT_EQ(s.units[2].address, 9);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitLineAddress, {2})), 3);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {1})), 4);
    // No readings before a record, though every alarm row is there, inactive.
    const SnmpTree t = tree();
    EXPECT_EQ(t.count(column(2, snmp_arc::kReadingValue, {1, 1})), 0u);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {1, 1})), 2);
    EXPECT_EQ(t.rbegin()->first, column(3, snmp_arc::kAlarmSince, {3, glacio::kAlarmCount}));
}

TEST_F(SnmpSinkTest, AlarmRaisedAndClearedWithItsLabelAndSince) {
    sink.round(at(a, 1000), published(23.5f, "glacio8000_7"));
    sink.round_end();
    const auto r = static_cast<std::uint32_t>(row_index("glacio8000_7") + 1);
    EXPECT_EQ(number(column(2, snmp_arc::kReadingValue, {1, 1})), 235);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {1})), 1);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitLastPublished, {1})), 1000);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitRoundsPublished, {1})), 1);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {1, r})), 1);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmSince, {1, r})), 1000);
    EXPECT_EQ(tree().at(column(3, snmp_arc::kAlarmLabel, {1, r})).text, "filter maintenance due");

    // Still active a round later: since stays, and nothing new is said.
    sink.round(at(a, 1001), published(23.5f, "glacio8000_7"));
    sink.round(at(a, 1002), published(23.5f, nullptr));
    sink.round_end();
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {1, r})), 2);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmSince, {1, r})), 0);

    const std::vector<SnmpNotification> n = sink.take_notifications();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].kind, SnmpNotification::AlarmActive);
    EXPECT_EQ(n[0].address, 7);
    EXPECT_EQ(n[0].unit_name, "hall");
    EXPECT_EQ(n[0].key, "glacio8000_7");
    EXPECT_EQ(n[0].label, "filter maintenance due");
    EXPECT_EQ(n[1].kind, SnmpNotification::AlarmCleared);
    EXPECT_TRUE(sink.take_notifications().empty());
}

TEST_F(SnmpSinkTest, StaleThenLineLostOnlyForTheUnitsOfThatLine) {
    sink.round(at(a, 10), published(20.0f, nullptr));
    sink.unit(at(a, 11), {UnitEvent::Stale, 7, 3});
    sink.unit(at(a, 12), {UnitEvent::Stale, 7, 4});  // said once
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {1})), 2);
    // A stale unit keeps its last readings.
    EXPECT_EQ(number(column(2, snmp_arc::kReadingValue, {1, 1})), 200);

    sink.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyA", "Input/output error", 0});
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {1})), 3);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {2})), 3);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {3})), 4);
    sink.line(Stamp::now(), {LineEvent::Reopened, "/dev/ttyA", "", 2});
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {2})), 4);

    const std::vector<SnmpNotification> n = sink.take_notifications();
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(n[0].kind, SnmpNotification::UnitStale);
    EXPECT_EQ(n[0].key, "stale");
    for (std::size_t i : {1, 2}) {
        EXPECT_EQ(n[i].kind, SnmpNotification::LineLost);
        EXPECT_EQ(n[i].key, "line_lost");
    }
    EXPECT_NE(n[1].address, n[2].address);
    EXPECT_EQ(n[3].kind, SnmpNotification::LineReopened);
    EXPECT_EQ(n[3].key, "line_reopened");
}

TEST_F(SnmpSinkTest, NotificationsNotTakenAreBoundedOldestDropped) {
    for (std::size_t i = 0; i < SnmpSink::kMaxPending + 10; ++i)
        sink.round(at(a, static_cast<long long>(i)), published(1.0f, i % 2 == 0 ? "glacio8000_7" : nullptr));
    const std::vector<SnmpNotification> n = sink.take_notifications();
    ASSERT_EQ(n.size(), SnmpSink::kMaxPending);
    EXPECT_EQ(n.front().kind, SnmpNotification::AlarmActive);  // the 11th: active again
    EXPECT_EQ(n.back().kind, SnmpNotification::AlarmCleared);
}

// The site's fields: a named reading has its name and unit and is served
// scaled; the others have both columns empty and are served as sent.
TEST_F(SnmpSinkTest, ReadingsNamedInTheirUnitsAndScaledAsTheFieldsSay) {
    SnmpSink named({&a}, {{"analog_42[0]", {"supply pressure", "bar", 0.1}},
                          {"analog_42[1]", {"return air", "\u00b0C", 1}}});
    RoundEvent e = published(45.0f, nullptr);
    const float second = 23.5f;
    const ByteRange at1 = element_bytes(record_field("analog_42"), 1);
    std::memcpy(&e.record[at1.begin], &second, sizeof second);
    named.round(at(a, 5), e);
    named.round_end();
    const SnmpTree t = build_tree(root, *named.snapshot(), named.fields());
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingValue, {1, 1})).number, 45) << "4.5 bar";
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingHundredths, {1, 1})).number, 450);
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingText, {1, 1})).text, "4.5");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingText, {1, 2})).text, "23.5");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingName, {1, 1})).text, "supply pressure");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingUnit, {1, 1})).text, "bar");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingValue, {1, 2})).number, 235);
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingUnit, {1, 2})).text, "\u00b0C");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingName, {1, 3})).text, "");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingUnit, {1, 3})).text, "");
    EXPECT_EQ(t.at(column(2, snmp_arc::kReadingField, {1, 1})).text, "analog_42") << "keys stay";

    // A name of 64 four-byte characters is cut at the last whole one within 255 octets.
    std::string long_name;
    for (int i = 0; i < 64; ++i) long_name += "\xF0\x9F\x8C\xA1";
    SnmpSink wide({&a}, {{"analog_42[0]", {long_name, "", 1}}});
    wide.round(at(a, 6), e);
    wide.round_end();
    EXPECT_EQ(build_tree(root, *wide.snapshot(), wide.fields())
                  .at(column(2, snmp_arc::kReadingName, {1, 1}))
                  .text,
              long_name.substr(0, 252));
}

// A reload: a unit kept keeps its counts and readings, a new one is
// waiting, and the rows of one taken out are gone.
TEST_F(SnmpSinkTest, UnitsSetAgainKeepAddAndDropRows) {
    sink.round(at(a, 10), published(20.0f, nullptr));
    sink.round(at(b, 10), published(21.0f, nullptr));
    sink.round_end();
    UnitInfo d{5, "", "/dev/ttyB"};
    sink.set_units({&a, &d});
    const SnmpSnapshot& s = *sink.snapshot();
    ASSERT_EQ(s.units.size(), 2u);
    EXPECT_EQ(s.units[1].address, 5);
    EXPECT_EQ(s.units[1].number, 4u) << "a number not given before";
    EXPECT_EQ(number(column(1, snmp_arc::kUnitRoundsPublished, {1})), 1);
    EXPECT_EQ(number(column(2, snmp_arc::kReadingValue, {1, 1})), 200);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {4})), 4);
    const SnmpTree t = tree();
    for (const std::uint32_t gone : {2u, 3u}) {
        EXPECT_EQ(t.count(column(1, snmp_arc::kUnitState, {gone})), 0u) << gone;
        EXPECT_EQ(t.count(column(3, snmp_arc::kAlarmActive, {gone, 1})), 0u) << gone;
    }
    EXPECT_EQ(t.count(column(2, snmp_arc::kReadingValue, {2, 1})), 0u);
    // Events for a unit taken out change nothing.
    sink.round(at(b, 11), published(22.0f, "glacio8000_7"));
    sink.round_end();
    EXPECT_EQ(tree().count(column(2, snmp_arc::kReadingValue, {2, 1})), 0u);
    EXPECT_TRUE(sink.take_notifications().empty());
}

// The factory address on each of two lines: two rows, each naming its
// address and line, and a line's loss said only of its own unit.
TEST(SnmpSinkLines, TheSameAddressOnTwoLinesIsTwoRows) {
    const UnitInfo left{1, "", "/dev/ttyA"}, right{1, "roof", "/dev/ttyB"};
    SnmpSink sink({&left, &right});
    sink.round(at(right, 5), published(20.0f, nullptr));
    sink.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyA", "Input/output error", 0});
    sink.round_end();
    const Oid root = enterprise_root("32473");
    const SnmpTree t = build_tree(root, *sink.snapshot());
    const auto cell = [&](std::uint32_t table, std::uint32_t col,
                          std::initializer_list<std::uint32_t> index) {
        Oid o{1, 3, 6, 1, 4, 1, 32473, 1, table, 1, col};
        o.insert(o.end(), index);
        return t.at(o);
    };
    for (const std::uint32_t row : {1u, 2u})
        EXPECT_EQ(cell(1, snmp_arc::kUnitLineAddress, {row}).number, 1);
    EXPECT_EQ(cell(1, snmp_arc::kUnitPort, {1}).text, "/dev/ttyA");
    EXPECT_EQ(cell(1, snmp_arc::kUnitPort, {2}).text, "/dev/ttyB");
    EXPECT_EQ(cell(1, snmp_arc::kUnitState, {1}).number, 3) << "line lost";
    EXPECT_EQ(cell(1, snmp_arc::kUnitState, {2}).number, 1);
    EXPECT_EQ(cell(2, snmp_arc::kReadingValue, {2, 1}).number, 200);
    const std::vector<SnmpNotification> n = sink.take_notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].address, 1);
    EXPECT_EQ(n[0].port, "/dev/ttyA");
    EXPECT_EQ(n[0].number, 1u);
}

// Tenths and hundredths of the shown value, from its decimal digits: 2.35
// is 24 tenths though its double lies below 2.35 times 10 rounded.
TEST(SnmpTenths, ShownValueRoundedHalfAwayFromZeroWithinInteger32) {
    constexpr std::int32_t no = 0;  // not served
    struct Case {
        float value;
        double scale;
        bool tenths_served;
        std::int32_t tenths;
        bool hundredths_served;
        std::int32_t hundredths;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {23.5f, 1, true, 235, true, 2350},       {0.04f, 1, true, 0, true, 4},
        {-0.05f, 1, true, -1, true, -5},         {-12.25f, 1, true, -123, true, -1225},
        {6553.5f, 1, true, 65535, true, 655350}, {std::nanf(""), 1, false, no, false, no},
        {inf, 1, false, no, false, no},          {3e9f, 1, false, no, false, no},
        {45.0f, 0.1, true, 45, true, 450},       {23.5f, 0.1, true, 24, true, 235},
        {1.5f, 0.1, true, 2, true, 15},          {-23.5f, 0.1, true, -24, true, -235},
        {3.0f, 0.1, true, 3, true, 30},          {20.0f, -1, true, -200, true, -2000},
        {125.0f, 0.01, true, 13, true, 125},     {23.5f, 0.3333, true, 78, true, 783},
        {3e8f, 10, false, no, false, no},        {1.0f, 1e-12, true, 0, true, 0},
        {2e8f, 1, true, 2000000000, false, no},  {std::nanf(""), 0.1, false, no, false, no},
    };
    for (const Case& c : cases) {
        const double shown = shown_value(c.value, c.scale);
        std::int32_t t = 7, h = 7;
        EXPECT_EQ(integer32_of(shown, 1, t), c.tenths_served) << c.value << " x " << c.scale;
        EXPECT_EQ(integer32_of(shown, 2, h), c.hundredths_served) << c.value << " x " << c.scale;
        if (c.tenths_served) {
            EXPECT_EQ(t, c.tenths) << c.value << " x " << c.scale;
        }
        if (c.hundredths_served) {
            EXPECT_EQ(h, c.hundredths) << c.value << " x " << c.scale;
        }
    }
}

TEST(SnmpEnterprise, ArcsUnderEnterprises) {
    EXPECT_EQ(oid_text(enterprise_root("32473")), "1.3.6.1.4.1.32473");
    EXPECT_EQ(oid_text(enterprise_root("99999.7.1")), "1.3.6.1.4.1.99999.7.1");
    EXPECT_EQ(oid_text(enterprise_root("4294967295")), "1.3.6.1.4.1.4294967295");
    for (const char* bad : {"", "0", "0.5", "1..2", "1.", ".1", "4294967296", "12a", "-3", "1 2",
                            "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", "99999999999"})
        EXPECT_THROW(enterprise_root(bad), std::invalid_argument) << bad;
}

TEST(SnmpNotificationVarbinds, UnitNameKeyAndLabelUnderTheNotifyArc) {
    const Oid root = enterprise_root("32473.7");
    const SnmpNotification n{
        SnmpNotification::UnitStale, 12, "roof", "/dev/ttyB", 3, "stale", "unit stale"};
    EXPECT_EQ(oid_text(notification_oid(root, n.kind)), "1.3.6.1.4.1.32473.7.0.3");
    const std::vector<SnmpVarbind> v = notification_varbinds(root, n);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(oid_text(v[4].oid), "1.3.6.1.4.1.32473.7.2.5.0");
    EXPECT_EQ(v[4].value.number, 3);
    EXPECT_EQ(v[5].value.text, "/dev/ttyB");
    EXPECT_EQ(oid_text(v[0].oid), "1.3.6.1.4.1.32473.7.2.1.0");
    EXPECT_EQ(v[0].value.number, 12);
    EXPECT_EQ(v[1].value.text, "roof");
    EXPECT_EQ(v[2].value.text, "stale");
    EXPECT_EQ(oid_text(v[3].oid), "1.3.6.1.4.1.32473.7.2.4.0");
    EXPECT_EQ(v[3].value.text, "unit stale");
}

}  // namespace
}  // namespace tool
