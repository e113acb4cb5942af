#include "host/snmp/tree.h"

#include "glacio8000/alarms.h"
#include "host/options/shown_reading.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"

#include <limits>
#include <stdexcept>

namespace tool {

namespace {

Oid under(const Oid& base, std::initializer_list<std::uint32_t> arcs) {
    Oid o = base;
    o.insert(o.end(), arcs);
    return o;
}

SnmpValue integer(std::int64_t v) { return {SnmpValue::Integer, v, {}}; }
SnmpValue unsigned32(std::uint32_t v) { return {SnmpValue::Unsigned, v, {}}; }
// Counter32 wraps as the SMI has it.
SnmpValue counter(std::uint64_t v) {
    return {SnmpValue::Counter, static_cast<std::int64_t>(v & 0xFFFFFFFFu), {}};
}
SnmpValue text(std::string s) {
    // DisplayString and GlacioUtf8String hold at most 255 octets; a UTF-8
    // character is never cut in two.
    if (s.size() > 255) {
        std::size_t n = 255;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s.resize(n);
    }
    return {SnmpValue::Text, 0, std::move(s)};
}

}  // namespace

Oid enterprise_root(const std::string& arcs) {
    Oid root{1, 3, 6, 1, 4, 1};
    const std::string what = "\"" + arcs.substr(0, 64) + (arcs.size() > 64 ? "...\"" : "\"");
    if (arcs.empty()) throw std::invalid_argument("no enterprise number given");
    std::size_t at = 0;
    while (at <= arcs.size()) {
        const std::size_t dot = std::min(arcs.find('.', at), arcs.size());
        const std::string part = arcs.substr(at, dot - at);
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(what + " is not an enterprise number, or one with arcs "
                                        "under it (32473, 32473.7)");
        const unsigned long long v = std::stoull(part);
        if (v > 0xFFFFFFFFull) throw std::invalid_argument(what + ": " + part + " is above 4294967295");
        root.push_back(static_cast<std::uint32_t>(v));
        if (root.size() > 6 + 16) throw std::invalid_argument(what + ": more than 16 arcs");
        at = dot + 1;
    }
    if (root[6] == 0) throw std::invalid_argument(what + ": the enterprise number cannot be 0");
    return root;
}

std::string oid_text(const Oid& oid) {
    std::string s;
    for (std::uint32_t a : oid) s += (s.empty() ? "" : ".") + std::to_string(a);
    return s;
}

bool integer32_of(double shown, int places, std::int32_t& out) {
    long long units = 0;
    if (!decimal_units(shown, places, units) || units < std::numeric_limits<std::int32_t>::min() ||
        units > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(units);
    return true;
}

SnmpTree build_tree(const Oid& root, const SnmpSnapshot& s, const FieldLabels& fields) {
    using namespace snmp_arc;
    SnmpTree t;
    const Oid objects = under(root, {kObjects});
    const Oid units = under(objects, {kUnitTable, 1});
    const Oid readings = under(objects, {kReadingTable, 1});
    const Oid alarms = under(objects, {kAlarmTable, 1});
    const ShownReadings shown(fields);
    for (const SnmpUnit& u : s.units) {
        const std::uint32_t a = u.number;
        t[under(units, {kUnitName, a})] = text(u.name);
        t[under(units, {kUnitPort, a})] = text(u.port);
        t[under(units, {kUnitState, a})] = integer(static_cast<int>(u.state()));
        t[under(units, {kUnitLastPublished, a})] = unsigned32(u.last_published);
        t[under(units, {kUnitRoundsPublished, a})] = counter(u.rounds[RoundEvent::Published]);
        t[under(units, {kUnitRoundsAbandoned, a})] = counter(u.rounds[RoundEvent::Abandoned]);
        t[under(units, {kUnitRoundsInterrupted, a})] = counter(u.rounds[RoundEvent::Interrupted]);
        t[under(units, {kUnitLineAddress, a})] = integer(u.address);

        if (u.published_once) {
            const Readings values = RecordReader(u.record.data()).readings();
            for (std::size_t i = 0; i < kReadingCount; ++i) {
                const ShownReading reading = shown.reading(i, values[i]);
                std::int32_t tenths = 0, hundredths = 0;
                if (!integer32_of(reading.value, 1, tenths)) continue;
                const auto r = static_cast<std::uint32_t>(i + 1);
                const ReadingPlace place = reading_place(i);
                t[under(readings, {kReadingField, a, r})] = text(place.field->name);
                t[under(readings, {kReadingElement, a, r})] = integer(static_cast<int>(place.index));
                t[under(readings, {kReadingValue, a, r})] = integer(tenths);
                t[under(readings, {kReadingName, a, r})] = text(std::string(reading.name));
                t[under(readings, {kReadingUnit, a, r})] = text(std::string(reading.unit));
                if (integer32_of(reading.value, 2, hundredths))
                    t[under(readings, {kReadingHundredths, a, r})] = integer(hundredths);
                std::string digits;
                append_shown_number(digits, reading, {});
                t[under(readings, {kReadingText, a, r})] = text(std::move(digits));
            }
        }

        for (std::size_t i = 0; i < glacio::kAlarmCount; ++i) {
            const glacio::AlarmRow& row = glacio::kAlarmTable[i];
            const auto r = static_cast<std::uint32_t>(i + 1);
            const bool active = u.alarm_since[i] != 0;
            t[under(alarms, {kAlarmKey, a, r})] = text(row.key);
            t[under(alarms, {kAlarmLabel, a, r})] = text(alarm_label(row));
            t[under(alarms, {kAlarmLevel, a, r})] = integer(row.level);
            t[under(alarms, {kAlarmActive, a, r})] = integer(active ? 1 : 2);  // TruthValue
            t[under(alarms, {kAlarmSince, a, r})] = unsigned32(u.alarm_since[i]);
        }
    }
    return t;
}

Oid notification_oid(const Oid& root, SnmpNotification::Kind kind) {
    return under(root, {snmp_arc::kNotifications, static_cast<std::uint32_t>(kind)});
}

std::vector<SnmpVarbind> notification_varbinds(const Oid& root, const SnmpNotification& n) {
    using namespace snmp_arc;
    const Oid o = under(root, {kNotifyObjects});
    return {{under(o, {kNotifyUnit, 0}), integer(n.address)},
            {under(o, {kNotifyUnitName, 0}), text(n.unit_name)},
            {under(o, {kNotifyKey, 0}), text(n.key)},
            {under(o, {kNotifyLabel, 0}), text(n.label)},
            {under(o, {kNotifyUnitIndex, 0}), unsigned32(n.number)},
            {under(o, {kNotifyPort, 0}), text(n.port)}};
}

}  // namespace tool
