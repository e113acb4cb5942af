#include "host/common/round_outcome.h"

namespace tool {

const char* round_outcome_name(RoundOutcomes::Outcome o) {
    switch (o) {
        case RoundOutcomes::Published: return "published";
        case RoundOutcomes::Abandoned: return "abandoned";
        case RoundOutcomes::Interrupted: return "interrupted";
    }
    return "abandoned";
}

bool round_outcome_of(const std::string& name, RoundOutcomes::Outcome& o) {
    for (const RoundOutcomes::Outcome each : kRoundOutcomes)
        if (name == round_outcome_name(each)) {
            o = each;
            return true;
        }
    return false;
}

}  // namespace tool
