#pragma once

#include "host/common/word_table.h"

#include <cstddef>
#include <iterator>
#include <string>

namespace tool {

// How a unit's round ended. Its words are written in text lines, JSON,
// captures, the history file and the metrics labels, and read back from the
// files, so they live down here where the capture format, which the
// simulator reads without the event stream, can have them too.
struct RoundOutcomes {
    enum Outcome { Published, Abandoned, Interrupted };
};

// An outcome's word in each output that names it.
struct RoundOutcomeRow {
    RoundOutcomes::Outcome outcome;
    const char* capture;  // a capture's round `result`
    const char* json;     // a JSON line's `outcome`
    const char* history;  // the history's rounds.outcome (a CHECK of its layout)
    const char* text;     // text lines and the text summary
    const char* metrics;  // glacio_rounds' `outcome` label, the status JSON's `rounds` member
    const char* summary;  // the summary's count of such rounds; nullptr: it has none
};
inline constexpr RoundOutcomeRow kRoundOutcomeRows[] = {
    {RoundOutcomes::Published, "published", "published", "published", "published", "published",
     "published"},
    {RoundOutcomes::Abandoned, "abandoned", "abandoned", "abandoned", "abandoned", "abandoned",
     "abandoned"},
    {RoundOutcomes::Interrupted, "interrupted", "interrupted", "interrupted", "interrupted",
     "interrupted", nullptr},
};
inline constexpr std::size_t kRoundOutcomeCount = std::size(kRoundOutcomeRows);
static_assert(rows_follow_enum(kRoundOutcomeRows, &RoundOutcomeRow::outcome) &&
                  kRoundOutcomeCount == RoundOutcomes::Interrupted + 1,
              "a row for every round outcome, in the order of the enum");

// Every outcome in the order of the enum, for counts by outcome.
inline constexpr RoundOutcomes::Outcome kRoundOutcomes[] = {
    RoundOutcomes::Published, RoundOutcomes::Abandoned, RoundOutcomes::Interrupted};
static_assert(std::size(kRoundOutcomes) == kRoundOutcomeCount, "every outcome");

inline constexpr const RoundOutcomeRow& round_outcome_row(RoundOutcomes::Outcome o) {
    return kRoundOutcomeRows[o];
}

// The outcome's word in the history's rows (RoundOutcomeRow::history).
const char* round_outcome_name(RoundOutcomes::Outcome o);
// The outcome whose word in `column` is `word`; false for a word no row has.
bool round_outcome_of(const std::string& word, const char* RoundOutcomeRow::*column,
                      RoundOutcomes::Outcome& o);

}  // namespace tool
