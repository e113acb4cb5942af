#pragma once

#include <cstddef>
#include <iterator>
#include <string>

namespace tool {

// How a unit's round ended. Its names are written in text lines, JSON,
// captures, the history file and the metrics labels, and read back from the
// files, so they live down here where the capture format, which the
// simulator reads without the event stream, can have them too.
struct RoundOutcomes {
    enum Outcome { Published, Abandoned, Interrupted };
};

// Every outcome in the order of the enum, for counts by outcome.
inline constexpr RoundOutcomes::Outcome kRoundOutcomes[] = {
    RoundOutcomes::Published, RoundOutcomes::Abandoned, RoundOutcomes::Interrupted};
inline constexpr std::size_t kRoundOutcomeCount = std::size(kRoundOutcomes);

// "published", "abandoned", "interrupted".
const char* round_outcome_name(RoundOutcomes::Outcome o);
// The outcome that round_outcome_name() calls `name`; false for a text it gives none.
bool round_outcome_of(const std::string& name, RoundOutcomes::Outcome& o);

}  // namespace tool
