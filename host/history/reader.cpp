#include "host/history/reader.h"

#include "glacio8000/record.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/events/events.h"
#include "host/history/round_filter.h"
#include "host/history/time.h"

#include <algorithm>

namespace tool {

namespace {

// The conditions of `filter` on a table other than the rounds, with
// time_ms, address and name columns (prefixed `table.`), and the values to
// bind to them in order.
struct Where {
    std::string sql;
    std::vector<std::string> texts;  // bound as text or integer by `integer`
    std::vector<bool> integer;
};

Where where_of(const HistoryFilter& f, const std::string& table) {
    Where w;
    const auto add = [&w](const std::string& cond, const std::string& value, bool integer) {
        w.sql += (w.sql.empty() ? " WHERE " : " AND ") + cond;
        w.texts.push_back(value);
        w.integer.push_back(integer);
    };
    if (f.since_ms) add(table + ".time_ms >= ?", std::to_string(*f.since_ms), true);
    if (f.until_ms) add(table + ".time_ms <= ?", std::to_string(*f.until_ms), true);
    if (f.unit) {
        // An address given in decimal matches the address; anything matches a name.
        w.sql += std::string(w.sql.empty() ? " WHERE " : " AND ") + unit_match_sql(table);
        w.texts.push_back(*f.unit);
        w.integer.push_back(false);
        w.texts.push_back(*f.unit);
        w.integer.push_back(false);
    }
    if (f.address) add(table + ".address = ?", std::to_string(*f.address), true);
    return w;
}

void bind_where(HistoryStatement& s, const Where& w, int first = 1) {
    for (std::size_t i = 0; i < w.texts.size(); ++i) {
        const int at = first + static_cast<int>(i);
        if (w.integer[i])
            s.bind(at, static_cast<std::int64_t>(std::stoll(w.texts[i])));
        else
            s.bind(at, w.texts[i]);
    }
}

}  // namespace

void check_round_read(const HistoryDb& db, std::int64_t id, std::string_view outcome,
                      std::size_t published, std::size_t stored) {
    const auto refuse = [&](const std::string& what) {
        throw HistoryError(db.path() + ": round " + std::to_string(id) + ": " + what);
    };
    RoundEvent::Outcome kind;
    if (!round_outcome_of(std::string(outcome), &RoundOutcomeRow::history, kind))
        refuse("no outcome a run writes");
    for (const std::size_t size : {published, stored})
        if (size != 0 && size != glacio::kRecordSize)
            refuse("a record of " + std::to_string(size) + " bytes, not " +
                   std::to_string(glacio::kRecordSize));
}

std::size_t read_rounds(HistoryDb& db, const HistoryFilter& filter,
                        const std::function<bool(const HistoryRound&)>& each) {
    // One query, a row a round with its last published and last stored
    // record.
    const RoundFilter w(db, filter, RoundOrder::Written);
    const std::string sql =
        "SELECT r.id, r.run, r.time, r.time_ms, r.address, r.name, r.port, r.round, r.outcome, "
        "r.ms, r.request, r.why, " +
        db.last_record_sql(true) + ", " + db.last_record_sql(false) + " FROM rounds r" + w.sql() +
        " ORDER BY r.id";
    HistoryStatement s = db.prepare(sql.c_str());
    w.bind(s);
    std::size_t n = 0;
    HistoryRound r;
    while (s.step()) {
        r.id = s.integer(0);
        r.run = s.integer(1);
        r.time = s.text(2);
        r.time_ms = s.integer(3);
        r.address = static_cast<int>(s.integer(4));
        r.name = s.text(5);
        r.port = s.text(6);
        r.round = s.integer(7);
        r.outcome = s.text(8);
        r.ms = s.integer(9);
        r.request = s.text(10);
        r.why = s.text(11);
        r.published = s.blob(12);
        r.stored = s.blob(13);
        // The layout's checks hold for what a run wrote, not for a file made
        // or damaged by other hands.
        check_round_read(db, r.id, r.outcome, r.published.size(), r.stored.size());
        ++n;
        if (!each(r)) return n;
    }
    return n;
}

std::size_t read_alarm_changes(HistoryDb& db, const HistoryFilter& filter,
                               const std::function<bool(const HistoryAlarmChange&)>& each) {
    const RoundFilter w(db, filter, RoundOrder::Written);
    const std::string sql =
        "SELECT a.round, r.round, r.time, r.time_ms, r.address, r.name, a.key, a.alarm_id, "
        "a.name, a.level, a.change FROM alarm_changes a JOIN rounds r ON a.round = r.id" +
        w.sql() + " ORDER BY a.id";
    HistoryStatement s = db.prepare(sql.c_str());
    w.bind(s);
    std::size_t n = 0;
    while (s.step()) {
        HistoryAlarmChange c;
        c.round = s.integer(0);
        c.round_number = s.integer(1);
        c.time = s.text(2);
        c.time_ms = s.integer(3);
        c.address = static_cast<int>(s.integer(4));
        c.name = s.text(5);
        c.key = s.text(6);
        c.alarm_id = s.text(7);
        c.alarm_name = s.text(8);
        c.level = static_cast<int>(s.integer(9));
        c.active = s.text(10) == alarm_change_word(true);
        ++n;
        if (!each(c)) break;
    }
    return n;
}

std::size_t read_controls(HistoryDb& db, const HistoryFilter& filter,
                          const std::function<bool(const HistoryControl&)>& each) {
    const Where w = where_of(filter, "c");
    const std::string sql =
        "SELECT c.id, c.run, c.time, c.time_ms, c.address, c.name, c.port, c.code, c.value, "
        "c.command, c.sent, c.answered, c.status, c.result, c.why, c.ms FROM controls c" +
        w.sql + " ORDER BY c.id";
    HistoryStatement s = db.prepare(sql.c_str());
    bind_where(s, w);
    std::size_t n = 0;
    while (s.step()) {
        HistoryControl c;
        c.id = s.integer(0);
        c.run = s.integer(1);
        c.time = s.text(2);
        c.time_ms = s.integer(3);
        c.address = static_cast<int>(s.integer(4));
        c.name = s.text(5);
        c.port = s.text(6);
        c.code = static_cast<int>(s.integer(7));
        c.value = static_cast<int>(s.integer(8));
        c.command = s.text(9);
        c.sent = s.integer(10) != 0;
        c.answered = s.integer(11) != 0;
        if (!s.is_null(12)) c.status = static_cast<int>(s.integer(12));
        c.result = s.text(13);
        c.why = s.text(14);
        c.ms = s.integer(15);
        ++n;
        if (!each(c)) break;
    }
    return n;
}

std::size_t read_unit_events(HistoryDb& db, const HistoryFilter& filter,
                             const std::function<bool(const HistoryUnitEvent&)>& each) {
    // A line's events belong to every unit on it.
    HistoryFilter by_time = filter;
    by_time.unit.reset();
    Where w = where_of(by_time, "e");
    if (filter.unit) {
        w.sql += std::string(w.sql.empty() ? " WHERE " : " AND ") +
                 "(e.address IS NULL OR CAST(e.address AS TEXT) = ? OR e.name = ?)";
        w.texts.insert(w.texts.end(), {*filter.unit, *filter.unit});
        w.integer.insert(w.integer.end(), {false, false});
    }
    const std::string sql =
        "SELECT e.time, e.time_ms, e.address, e.name, e.port, e.kind, e.detail FROM unit_events e" +
        w.sql + " ORDER BY e.id";
    HistoryStatement s = db.prepare(sql.c_str());
    bind_where(s, w);
    std::size_t n = 0;
    while (s.step()) {
        HistoryUnitEvent e;
        e.time = s.text(0);
        e.time_ms = s.integer(1);
        if (!s.is_null(2)) e.address = static_cast<int>(s.integer(2));
        e.name = s.text(3);
        e.port = s.text(4);
        e.kind = s.text(5);
        e.detail = s.text(6);
        ++n;
        if (!each(e)) break;
    }
    return n;
}

std::vector<std::string> history_units(HistoryDb& db, const HistoryFilter& filter) {
    const RoundFilter w(db, filter, RoundOrder::Time);
    const auto label = [](std::int64_t address, const std::string& name) {
        return std::to_string(address) + (name.empty() ? "" : " (" + name + ")");
    };
    // The units a text matched in the index, a seek each: one of them
    // needs no order of appearance, which is a walk over all their rounds.
    std::vector<std::string> units;
    if (w.each_unit_in_range(db,
                             [&](std::int64_t address, const std::string& name) {
                                 units.push_back(label(address, name));
                             }) &&
        units.size() <= 1)
        return units;
    units.clear();
    const std::string sql = "SELECT r.address, r.name, min(r.id) AS first FROM rounds r" + w.sql() +
                            " GROUP BY r.address, r.name ORDER BY first";
    HistoryStatement s = db.prepare(sql.c_str());
    w.bind(s);
    while (s.step()) units.push_back(label(s.integer(0), s.text(1)));
    return units;
}

void UnitPlaces::add(std::int64_t id, int address, std::string_view port, std::int64_t time_ms) {
    if (last_ >= places_.size() || places_[last_].place.address != address ||
        places_[last_].place.port != port) {
        std::pair<int, std::string> key(address, port);
        const auto found = where_.find(key);
        if (found != where_.end()) {
            last_ = found->second;
        } else {
            last_ = places_.size();
            places_.push_back({id, {address, key.second, time_ms, time_ms}});
            where_.emplace(std::move(key), last_);
        }
    }
    Place& p = places_[last_];
    p.first_id = std::min(p.first_id, id);
    p.place.first_ms = std::min(p.place.first_ms, time_ms);
    p.place.last_ms = std::max(p.place.last_ms, time_ms);
}

std::vector<HistoryUnitPlace> UnitPlaces::places() const {
    std::vector<const Place*> order;
    for (const Place& p : places_) order.push_back(&p);
    std::sort(order.begin(), order.end(),
              [](const Place* a, const Place* b) { return a->first_id < b->first_id; });
    std::vector<HistoryUnitPlace> places;
    for (const Place* p : order) places.push_back(p->place);
    return places;
}

std::vector<HistoryUnitPlace> history_unit_places(HistoryDb& db, const HistoryFilter& filter) {
    // The unit's rounds through the index by unit, in the order written.
    const RoundFilter w(db, filter, RoundOrder::Written);
    HistoryStatement s =
        db.prepare(("SELECT r.id, r.address, r.port, r.time_ms FROM rounds r" + w.sql()).c_str());
    w.bind(s);
    UnitPlaces places;
    while (s.step())
        places.add(s.integer(0), static_cast<int>(s.integer(1)), s.text_view(2), s.integer(3));
    return places.places();
}

std::string unit_places_text(const std::string& unit, const std::vector<HistoryUnitPlace>& places) {
    std::string text = json_quote(one_line(unit)) + " names the units at ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        const HistoryUnitPlace& p = places[i];
        text += i == 0 ? "" : i + 1 == places.size() ? " and " : ", ";
        text += "address " + std::to_string(p.address) + " on " + one_line(p.port) + " (" +
                iso_time_ms(p.first_ms) + " to " + iso_time_ms(p.last_ms) + ")";
    }
    return text;
}

bool history_has_unit(HistoryDb& db, const std::string& unit) {
    HistoryFilter only_unit;
    only_unit.unit = unit;
    const RoundFilter rounds(db, only_unit, RoundOrder::Time);
    HistoryStatement any_round =
        db.prepare(("SELECT 1 FROM rounds r" + rounds.sql() + " LIMIT 1").c_str());
    rounds.bind(any_round);
    if (any_round.step()) return true;
    // Each a scan that stops at the first row of the unit.
    for (const char* table : {"controls", "unit_events"}) {
        const std::string sql =
            std::string("SELECT 1 FROM ") + table + " t WHERE " + unit_match_sql("t") + " LIMIT 1";
        HistoryStatement s = db.prepare(sql.c_str());
        s.bind(1, unit).bind(2, unit);
        if (s.step()) return true;
    }
    return false;
}

std::vector<std::string> history_all_units(HistoryDb& db) {
    HistoryStatement s = db.prepare(
        "SELECT address, name FROM rounds UNION SELECT address, name FROM controls "
        "UNION SELECT address, name FROM unit_events WHERE address IS NOT NULL "
        "ORDER BY address, name");
    std::vector<std::string> units;
    while (s.step()) {
        const std::string name = s.text(1);
        units.push_back(std::to_string(s.integer(0)) + (name.empty() ? "" : " (" + name + ")"));
    }
    return units;
}

std::vector<unsigned char> history_record(const std::string& path, std::int64_t id) {
    HistoryDb db(path, HistoryDb::Read);
    const std::string sql = "SELECT r.outcome, r.request, r.why, coalesce(" +
                            db.last_record_sql(true) + ", " + db.last_record_sql(false) +
                            ") FROM rounds r WHERE r.id = ?";
    HistoryStatement s = db.prepare(sql.c_str());
    s.bind(1, id);
    if (!s.step()) {
        HistoryStatement last = db.prepare("SELECT max(id) FROM rounds");
        last.step();
        throw HistoryError(db.path() + ": no round " + std::to_string(id) +
                           (last.is_null(0) ? std::string(" (it holds no rounds)")
                                            : " (rounds 1 to " + std::to_string(last.integer(0)) +
                                                  ")"));
    }
    const std::vector<unsigned char> record = s.blob(3);
    if (record.empty())
        throw HistoryError(db.path() + ": round " + std::to_string(id) + " was " + s.text(0) +
                           (s.text(2).empty() ? "" : " (" + s.text(2) + ")") +
                           " and has no record");
    if (record.size() != glacio::kRecordSize)
        throw HistoryError(db.path() + ": the record of round " + std::to_string(id) + " holds " +
                           std::to_string(record.size()) + " bytes; a record is " +
                           std::to_string(glacio::kRecordSize));
    return record;
}

}  // namespace tool
