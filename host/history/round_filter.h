// The conditions of a HistoryFilter on the rounds, as every reader of the
// rounds puts them: time ranges through the index on the time, a unit
// through the index by unit where the file has it.
#pragma once

#include "host/history/db.h"
#include "host/history/reader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

// The order the rows are read in, which decides how the conditions are put.
enum class RoundOrder {
    Written,  // ORDER BY r.id
    Time,     // ORDER BY r.time_ms, r.id
};

class RoundFilter {
public:
    // `filter`'s conditions on `rounds` taken as `r`. A unit is looked up
    // here (a few steps through the index by unit).
    RoundFilter(HistoryDb& db, const HistoryFilter& filter, RoundOrder order);

    // " WHERE ...", or "" for no condition.
    const std::string& sql() const { return sql_; }
    // Binds the values of sql() from parameter 1.
    void bind(HistoryStatement& s) const;

    // When the unit was looked up in the index: hands `each` the address
    // and name of every unit matched that has a round in the time range
    // (and at --address), in the index's order, a seek each, and returns
    // true. False, having handed nothing, for no unit or one read by a scan.
    bool each_unit_in_range(
        HistoryDb& db,
        const std::function<void(std::int64_t address, const std::string& name)>& each) const;

private:
    void build(HistoryDb& db, const HistoryFilter& filter, RoundOrder order);
    struct Value {
        const HistoryValue* kept = nullptr;  // else an integer or a text
        bool integer = false;
        std::int64_t number = 0;
        std::string text;
    };
    // The time range's conditions, each " AND ..." over `table`, their
    // values added.
    std::string time_sql(const std::string& table);

    const HistoryFilter& filter_;
    std::string sql_;
    std::vector<Value> values_;
    std::vector<HistoryValue> units_;  // address and name of each unit matched, in turn
    bool looked_up_ = false;           // the units in the index by unit
};

// The unit the text names (its address in decimal, or its name) as the
// rows of `table` (prefixed `table.`) hold it: the one condition every
// reader matches a unit by. With the parameter "?" the text is bound
// twice; with a numbered one ("?3"), once.
std::string unit_match_sql(const std::string& table, const char* parameter = "?");

}  // namespace tool
