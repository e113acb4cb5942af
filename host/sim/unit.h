// The simulated unit's answers: what it sends back for one request, with the
// scenario's faults applied. No input or output here; glacio-sim's main loop
// does the line.
#pragma once

#include "host/sim/scenario.h"
#include "host/wire/framing.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Reply {
    bool send = false;                // false: the unit stays silent
    std::vector<std::uint8_t> bytes;  // what goes on the line
    int delay_ms = 0;                 // wait before the first byte
    int byte_gap_ms = 0;              // > 0: one byte at a time, this far apart
    std::string note;                 // for the log: what was answered and why
};

class Unit {
public:
    explicit Unit(Scenario scenario) : scenario_(std::move(scenario)) {}

    // The reply to one good frame from the line. A frame for another
    // address gets no reply and is not counted.
    Reply respond(const wire::Frame& request);

    unsigned long long requests() const { return requests_; }
    const Scenario& scenario() const { return scenario_; }

private:
    // Return code and data of the unit's own answer, before any fault.
    std::uint8_t answer(const wire::Frame& request, std::vector<std::uint8_t>& data,
                        std::string& note) const;

    Scenario scenario_;
    unsigned long long requests_ = 0;  // requests addressed to this unit
};

}  // namespace sim
