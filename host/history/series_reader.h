// The rounds of a history database as a plot draws many of them: in time
// order, each with only its time and its published record, read a row at a
// time so that nothing grows with the number of rounds.
#pragma once

#include "host/history/db.h"
#include "host/history/reader.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tool {

// How many rounds match `filter`.
std::size_t count_rounds(HistoryDb& db, const HistoryFilter& filter);

// The times of the matching rounds, in time order (of equal times, the
// order they were written).
void read_round_times(HistoryDb& db, const HistoryFilter& filter,
                      const std::function<void(std::int64_t time_ms)>& each);

// The matching rounds in the same order, each with the last record the
// plugin published during it (empty when it did not). A HistoryError as
// read_rounds() gives for a round or record that no run writes.
void read_round_records(
    HistoryDb& db, const HistoryFilter& filter,
    const std::function<void(std::int64_t time_ms, const std::vector<unsigned char>& published)>& each);

}  // namespace tool
