#include "host/history/round_filter.h"

#include <optional>

namespace tool {

namespace {

// More units matching one text than this are read as before, by scanning:
// each is a condition of its own.
constexpr std::size_t kMaxUnitsMatched = 64;

}  // namespace

std::string unit_match_sql(const std::string& table, const char* parameter) {
    return "(CAST(" + table + ".address AS TEXT) = " + parameter + " OR " + table +
           ".name = " + parameter + ")";
}

std::string RoundFilter::time_sql(const std::string& table) {
    std::string sql;
    if (filter_.since_ms) {
        sql += " AND " + table + ".time_ms >= ?";
        values_.push_back({nullptr, true, *filter_.since_ms, {}});
    }
    if (filter_.until_ms) {
        sql += " AND " + table + ".time_ms <= ?";
        values_.push_back({nullptr, true, *filter_.until_ms, {}});
    }
    return sql;
}

RoundFilter::RoundFilter(HistoryDb& db, const HistoryFilter& filter, RoundOrder order)
    : filter_(filter) {
    build(db, filter, order);
    // --address: one of the units a name matched, whatever the way above.
    if (filter.address) {
        sql_ += (sql_.empty() ? " WHERE " : " AND ") + std::string("r.address = ?");
        values_.push_back({nullptr, true, *filter.address, {}});
    }
}

void RoundFilter::build(HistoryDb& db, const HistoryFilter& filter, RoundOrder order) {
    const bool by_time = filter.since_ms || filter.until_ms;
    if (!filter.unit) {
        if (!by_time) return;
        sql_ = " WHERE 1" + time_sql("r");
        // In the order written, a scan of the rows from the first in the
        // range to the last: of the rows written before and after, only those
        // of a clock that jumped are between them. Each end is found in the
        // index on the time (left to itself, SQLite would walk the rows
        // from the first id for it).
        if (order == RoundOrder::Written)
            for (const char* end : {"r.id >= (SELECT min(t.id)", "r.id <= (SELECT max(t.id)"})
                sql_ += std::string(" AND ") + end +
                        " FROM rounds t INDEXED BY rounds_by_time WHERE 1" + time_sql("t") + ")";
        return;
    }
    // The units (address and name) the text matches, each found in the index
    // by unit from the one before: as many steps as units in the file. The
    // values are kept as the file holds them.
    bool looked_up = db.has_unit_index();
    if (looked_up) {
        // The next name at the same address, else the first unit at the next
        // address: each a seek (SQLite takes `(address, name) > (?, ?)` as a
        // range of the address alone, a walk over all its rounds).
        const std::string select = "SELECT address, name, " + unit_match_sql("r", "?3") +
                                   " FROM rounds r INDEXED BY rounds_by_unit WHERE ";
        const std::string in_order = " ORDER BY address, name LIMIT 1";
        HistoryStatement same_address =
            db.prepare((select + "address = ?1 AND name > ?2" + in_order).c_str());
        HistoryStatement next_address = db.prepare((select + "address > ?1" + in_order).c_str());
        HistoryStatement first = db.prepare((select + "1" + in_order).c_str());
        first.bind(3, *filter.unit);
        std::vector<HistoryValue> at;  // the unit of the row read last
        const auto next = [&]() -> HistoryStatement* {
            same_address.reset();
            same_address.bind(1, at[0]).bind(2, at[1]).bind(3, *filter.unit);
            if (same_address.step()) return &same_address;
            next_address.reset();
            next_address.bind(1, at[0]).bind(3, *filter.unit);
            return next_address.step() ? &next_address : nullptr;
        };
        for (HistoryStatement* s = first.step() ? &first : nullptr; s != nullptr && looked_up;
             s = looked_up ? next() : nullptr) {
            at.clear();
            at.push_back(s->value(0));
            at.push_back(s->value(1));
            // A null sorts before every value and compares with none: only a
            // file made by other hands has one.
            if (at[0].is_null() || at[1].is_null()) looked_up = false;
            if (s->integer(2) != 0) {
                units_.push_back(s->value(0));
                units_.push_back(s->value(1));
                if (units_.size() > 2 * kMaxUnitsMatched) looked_up = false;
            }
        }
    }
    looked_up_ = looked_up;
    if (!looked_up) {
        units_.clear();
        sql_ = " WHERE " + unit_match_sql("r");
        values_.push_back({nullptr, false, 0, *filter.unit});
        values_.push_back({nullptr, false, 0, *filter.unit});
        sql_ += time_sql("r");
        return;
    }
    // A condition on each unit, the time range in each, so that each is a
    // range of the index. In the order written, the ids of the unit's rounds
    // are collected from the index and the rounds read in their order; in
    // time order, a single unit's rounds are in the index's order.
    const std::string table = order == RoundOrder::Written ? "u" : "r";
    std::string any;
    for (std::size_t i = 0; i < units_.size(); i += 2) {
        any += (any.empty() ? "(" : " OR (") + table + ".address IS ? AND " + table + ".name IS ?";
        values_.push_back({&units_[i], false, 0, {}});
        values_.push_back({&units_[i + 1], false, 0, {}});
        any += time_sql(table) + ")";
    }
    if (any.empty()) any = "0";
    sql_ = order == RoundOrder::Written
               ? " WHERE r.id IN (SELECT u.id FROM rounds u WHERE " + any + ")"
               : " WHERE " + any;
}

bool RoundFilter::each_unit_in_range(
    HistoryDb& db, const std::function<void(std::int64_t, const std::string&)>& each) const {
    if (!filter_.unit || units_.empty()) return !!filter_.unit && looked_up_;
    std::string sql =
        "SELECT r.address, r.name FROM rounds r INDEXED BY rounds_by_unit WHERE r.address IS ? "
        "AND r.name IS ?";
    if (filter_.since_ms) sql += " AND r.time_ms >= ?";
    if (filter_.until_ms) sql += " AND r.time_ms <= ?";
    if (filter_.address) sql += " AND r.address = ?";
    HistoryStatement s = db.prepare((sql + " LIMIT 1").c_str());
    for (std::size_t i = 0; i < units_.size(); i += 2) {
        s.reset();
        s.bind(1, units_[i]).bind(2, units_[i + 1]);
        int at = 3;
        for (const std::optional<std::int64_t>& v :
             {filter_.since_ms, filter_.until_ms,
              filter_.address ? std::optional<std::int64_t>(*filter_.address) : std::nullopt})
            if (v) s.bind(at++, *v);
        if (s.step()) each(s.integer(0), s.text(1));
    }
    return true;
}

void RoundFilter::bind(HistoryStatement& s) const {
    int at = 1;
    for (const Value& v : values_) {
        if (v.kept != nullptr)
            s.bind(at, *v.kept);
        else if (v.integer)
            s.bind(at, v.number);
        else
            s.bind(at, v.text);
        ++at;
    }
}

}  // namespace tool
