// The objects the subagent serves, as a sorted map from object identifier
// to value, built from a snapshot of the SNMP sink; and the arcs of the tree
// under its root, which deploy/snmp/GLACIO-HOST-MIB.txt names one by one.
//
//   root                    the enterprise arc (enterprises.PEN[.more])
//   root.0.N                notifications (SnmpNotification::Kind)
//   root.1.1.1.C.U          unit table: column C of unit number U
//                           (SnmpUnit::number; its address is a column)
//   root.1.2.1.C.U.R        readings table: reading R (1-based) of unit U, as
//                           shown (shown_reading.h): the name and unit the
//                           run's fields give it, its value in tenths, in
//                           hundredths and in its digits
//   root.1.3.1.C.A.R        alarm table: row R (1-based) of the alarm table
//   root.2.N.0              what a notification carries
//
// Nothing here knows the agent library: the tree is plain data.
#pragma once

#include "host/snmp/sink.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tool {

using Oid = std::vector<std::uint32_t>;

// The enterprise arc the run serves under when none is asked for: 32473, the
// number set aside for examples in documentation, until one is registered.
inline constexpr const char* kDefaultSnmpEnterprise = "32473";

// "1.3.6.1.4.1." followed by `arcs` ("32473", or "32473.7" for an arc under
// a registered number), or throws std::invalid_argument naming what was
// wrong: up to 16 numbers from 0 to 4294967295, the first not 0.
Oid enterprise_root(const std::string& arcs);

// "1.3.6.1.4.1.32473".
std::string oid_text(const Oid& oid);

struct SnmpValue {
    enum Type { Integer, Unsigned, Counter, Text };
    Type type = Integer;
    std::int64_t number = 0;  // Integer (32-bit signed), Unsigned and Counter (32-bit)
    std::string text;
};

using SnmpTree = std::map<Oid, SnmpValue>;

namespace snmp_arc {
constexpr std::uint32_t kNotifications = 0, kObjects = 1, kNotifyObjects = 2;
constexpr std::uint32_t kUnitTable = 1, kReadingTable = 2, kAlarmTable = 3;
// Columns of the unit table.
constexpr std::uint32_t kUnitName = 2, kUnitPort = 3, kUnitState = 4, kUnitLastPublished = 5,
                        kUnitRoundsPublished = 6, kUnitRoundsAbandoned = 7,
                        kUnitRoundsInterrupted = 8, kUnitLineAddress = 9;
// Columns of the readings table.
constexpr std::uint32_t kReadingField = 2, kReadingElement = 3, kReadingValue = 4, kReadingName = 5,
                        kReadingUnit = 6, kReadingHundredths = 7, kReadingText = 8;
// Columns of the alarm table.
constexpr std::uint32_t kAlarmKey = 2, kAlarmLabel = 3, kAlarmLevel = 4, kAlarmActive = 5,
                        kAlarmSince = 6;
// What a notification carries, under root.2.
constexpr std::uint32_t kNotifyUnit = 1, kNotifyUnitName = 2, kNotifyKey = 3, kNotifyLabel = 4,
                        kNotifyUnitIndex = 5, kNotifyPort = 6;
}  // namespace snmp_arc

// A shown value (shown_value()) in units of 10^-places, 1 for tenths and 2
// for hundredths, rounded half away from zero; false when it is not a
// number or out of the range of Integer32 (a reading's row is then left
// out for its tenths, its hundredths column alone for its hundredths).
bool integer32_of(double shown, int places, std::int32_t& out);

// Every object under root.1 for `s`, the readings named, in their units and
// shown as `fields` says (a reading it does not name has an empty name and
// unit, and is served as the unit sent it).
SnmpTree build_tree(const Oid& root, const SnmpSnapshot& s, const FieldLabels& fields = {});

// A notification's identifier, root.0.N, and what it carries after it, in
// order: root.2.N.0 for the unit's address, its name, the key, the label,
// the unit's number (its row in the tables) and its line.
struct SnmpVarbind {
    Oid oid;
    SnmpValue value;
};
Oid notification_oid(const Oid& root, SnmpNotification::Kind kind);
std::vector<SnmpVarbind> notification_varbinds(const Oid& root, const SnmpNotification& n);

}  // namespace tool
