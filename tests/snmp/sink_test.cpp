// The SNMP sink and its tree in process: what the events make of the
// tables and the notifications, readings in tenths, the enterprise arc.
#include "glacio8000/alarms.h"
#include "host/record/reader.h"
#include "host/snmp/sink.h"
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

TEST_F(SnmpSinkTest, UnitsInAddressOrderWaitingUntilTheirFirstRound) {
    const SnmpSnapshot& s = *sink.snapshot();
    ASSERT_EQ(s.units.size(), 3u);
    EXPECT_EQ(s.units[0].address, 3);
    EXPECT_EQ(s.units[2].address, 9);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {7})), 4);
    // No readings before a record, though every alarm row is there, inactive.
    const SnmpTree t = tree();
    EXPECT_EQ(t.count(column(2, snmp_arc::kReadingValue, {7, 1})), 0u);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {7, 1})), 2);
    EXPECT_EQ(t.rbegin()->first, column(3, snmp_arc::kAlarmSince, {9, glacio::kAlarmCount}));
}

TEST_F(SnmpSinkTest, AlarmRaisedAndClearedWithItsLabelAndSince) {
    sink.round(at(a, 1000), published(23.5f, "glacio8000_7"));
    sink.round_end();
    const auto r = static_cast<std::uint32_t>(row_index("glacio8000_7") + 1);
    EXPECT_EQ(number(column(2, snmp_arc::kReadingValue, {7, 1})), 235);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {7})), 1);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitLastPublished, {7})), 1000);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitRoundsPublished, {7})), 1);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {7, r})), 1);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmSince, {7, r})), 1000);
    EXPECT_EQ(tree().at(column(3, snmp_arc::kAlarmLabel, {7, r})).text, "filter maintenance due");

    // Still active a round later: since stays, and nothing new is said.
    sink.round(at(a, 1001), published(23.5f, "glacio8000_7"));
    sink.round(at(a, 1002), published(23.5f, nullptr));
    sink.round_end();
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmActive, {7, r})), 2);
    EXPECT_EQ(number(column(3, snmp_arc::kAlarmSince, {7, r})), 0);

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
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {7})), 2);
    // A stale unit keeps its last readings.
    EXPECT_EQ(number(column(2, snmp_arc::kReadingValue, {7, 1})), 200);

    sink.line(Stamp::now(), {LineEvent::Lost, "/dev/ttyA", "Input/output error", 0});
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {7})), 3);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {3})), 3);
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {9})), 4);
    sink.line(Stamp::now(), {LineEvent::Reopened, "/dev/ttyA", "", 2});
    EXPECT_EQ(number(column(1, snmp_arc::kUnitState, {3})), 4);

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

TEST(SnmpTenths, RoundedHalfAwayFromZeroWithinInteger32) {
    struct Case {
        float value;
        bool served;
        std::int32_t tenths;
    };
    const Case cases[] = {
        {23.5f, true, 235},   {0.04f, true, 0},     {-0.05f, true, -1},  {-12.25f, true, -123},
        {6553.5f, true, 65535}, {std::nanf(""), false, 0}, {std::numeric_limits<float>::infinity(), false, 0},
        {3e9f, false, 0},
    };
    for (const Case& c : cases) {
        std::int32_t t = 7;
        EXPECT_EQ(tenths_of(c.value, t), c.served) << c.value;
        if (c.served) {
            EXPECT_EQ(t, c.tenths) << c.value;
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
    const SnmpNotification n{SnmpNotification::UnitStale, 12, "roof", "stale", "unit stale"};
    EXPECT_EQ(oid_text(notification_oid(root, n.kind)), "1.3.6.1.4.1.32473.7.0.3");
    const std::vector<SnmpVarbind> v = notification_varbinds(root, n);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(oid_text(v[0].oid), "1.3.6.1.4.1.32473.7.2.1.0");
    EXPECT_EQ(v[0].value.number, 12);
    EXPECT_EQ(v[1].value.text, "roof");
    EXPECT_EQ(v[2].value.text, "stale");
    EXPECT_EQ(oid_text(v[3].oid), "1.3.6.1.4.1.32473.7.2.4.0");
    EXPECT_EQ(v[3].value.text, "unit stale");
}

}  // namespace
}  // namespace tool
