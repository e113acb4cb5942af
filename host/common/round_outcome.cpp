#include "host/common/round_outcome.h"

namespace tool {

const char* round_outcome_name(RoundOutcomes::Outcome o) { return round_outcome_row(o).history; }

bool round_outcome_of(const std::string& word, const char* RoundOutcomeRow::*column,
                      RoundOutcomes::Outcome& o) {
    for (const RoundOutcomeRow& row : kRoundOutcomeRows)
        if (row.*column != nullptr && word == row.*column) {
            o = row.outcome;
            return true;
        }
    return false;
}

}  // namespace tool
