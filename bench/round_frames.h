// One poll round as a healthy unit answers it, and what the round costs on
// the serial line.
#pragma once

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"

#include <cstddef>

namespace proving {

// The answers to the five requests of a round, in request order; each is as
// long as its row of glacio::kPollSequence requires, and reads as a unit at
// 23.5 / 30.0 / 45.0 with no alarm.
struct RoundFrames {
    PMBusFrame answers[glacio::kPollRequests];
};
const RoundFrames& healthy_round();

// RefreshStatus and the five answers: one whole round, ending in RoundDone.
inline void run_round(VQZ_Glacio8000& dev, const RoundFrames& frames) {
    dev.RefreshStatus();
    for (const PMBusFrame& answer : frames.answers) {
        dev.rx_frame_ = &answer;
        dev.process_payload();
    }
}

// One round on the line: the five requests and their answers.
struct LineCost {
    std::size_t bytes;  // characters on the line, both directions
    double seconds;     // at `baud`, 10 bits per character (8 data bits, no parity, 1 stop bit)
};
LineCost line_cost(const RoundFrames& frames, long baud);

// Where the frame sizes come from: the stand-in host's wire encoder, or,
// where this build has none, the assumption stated in the text.
const char* frame_size_basis();

}  // namespace proving
