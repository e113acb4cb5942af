// The rounds of a history database as a plot draws many of them: in time
// order, each with only what the plot needs, read a row at a time so that
// nothing grows with the number of rounds.
#pragma once

#include "host/history/db.h"
#include "host/history/reader.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tool {

// The times of the matching rounds, in time order (of equal times, the
// order they were written), until `each` returns false; how many were read.
std::size_t read_round_times(HistoryDb& db, const HistoryFilter& filter,
                             const std::function<bool(std::int64_t time_ms)>& each);

// One round as the plot reads it; the bytes are valid during the call only.
struct SeriesRound {
    std::int64_t id = 0;  // HistoryRound::id
    std::int64_t time_ms = 0;
    int address = 0;
    std::string_view port;
    // The last record the plugin published during the round (kRecordSize
    // bytes); null when it did not.
    const unsigned char* published = nullptr;
};

// The matching rounds in the same order. A HistoryError as read_rounds()
// gives for a round or record that no run writes.
void read_round_records(HistoryDb& db, const HistoryFilter& filter,
                        const std::function<void(const SeriesRound&)>& each);

}  // namespace tool
