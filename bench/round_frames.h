// One poll round as a healthy unit answers it, and what the round costs on
// the serial line.
#pragma once

#include "glacio8000/device.h"
#include "glacio8000/protocol.h"
#include "host/wire/framing.h"

#include <cstddef>
#include <cstdint>

namespace proving {

// The answers to the five requests of a round, in request order; each is as
// long as its row of glacio::kPollSequence requires, and reads as a unit at
// 23.5 / 30.0 / 45.0 with no alarm.
struct RoundFrames {
    PMBusFrame answers[glacio::kPollRequests];
};
const RoundFrames& healthy_round();

// RefreshStatus and the five answers: one whole round, ending in RoundDone.
// Through the host's classes, so that a device loaded from the plugin does too.
inline void run_round(PMBusProtocol& dev, const RoundFrames& frames) {
    dev.RefreshStatus();
    for (const PMBusFrame& answer : frames.answers) {
        dev.rx_frame_ = &answer;
        dev.process_payload();
    }
}

// The header of a frame on the device's line: its protocol version, its
// address and the device class, with a request code (host to unit) or a
// return code (unit to host).
wire::Header frame_header(const SMDSPDevice& dev, std::uint8_t code);

// One round on the line: the five requests and their answers, framed as the
// stand-in host's wire framing writes them.
struct LineCost {
    std::size_t bytes;  // characters on the line, both directions
    double seconds;     // at the device's line speed, 10 bits per character
                        // (8 data bits, no parity, 1 stop bit)
};
LineCost line_cost(const RoundFrames& frames, const SMDSPDevice& dev);

}  // namespace proving
