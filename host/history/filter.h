// The --since, --until, --unit and --address options of `history` and
// `plot` as the filter of the rounds they read.
#pragma once

#include "host/history/reader.h"

#include <string>

namespace tool {

// Fills `filter`; an error text naming the option and what was wrong
// ("--since: \"x\" is not an ISO 8601 time"), empty when all was taken.
std::string make_history_filter(const std::string& since, const std::string& until,
                                const std::string& unit, const std::string& address,
                                HistoryFilter& filter);

}  // namespace tool
