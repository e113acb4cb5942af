// What a simulated unit is and how it misbehaves, read from a JSON scenario.
//
// The answers are built from the driver's own tables: which requests a round
// asks and how many data bytes each needs come from glacio::kPollSequence,
// the control requests from glacio::kControlCodes, and where each record
// field and alarm bit travels in an answer is found by feeding the driver's
// decoders one set bit at a time. The simulator therefore cannot disagree
// with the plugin about the unit's wire format.
#pragma once

#include "host/input/bounded_input.h"

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace sim {

// A scenario that cannot be used; what() is one line naming the file, the
// member and what it must be.
class ScenarioError : public input::InputError {
public:
    using input::InputError::InputError;
};

// An answer that goes wrong on every `every`-th request addressed to the
// unit (requests counted from 1); 0 never.
struct Periodic {
    unsigned every = 0;
    bool hits(unsigned long long n) const { return every != 0 && n % every == 0; }
};

struct Faults {
    Periodic drop;          // no answer at all
    Periodic short_answer;  // one data byte less than the request needs
    Periodic corrupt;       // checksum wrong
    Periodic error;         // return code `error_code` and no data
    std::uint8_t error_code = 0x06;
    // Answered after `late_ms`: by default after the host's default answer
    // timeout (500 ms) and before its next round (1000 ms).
    Periodic late;
    int late_ms = 750;
    Periodic bytewise;  // written one byte at a time, `byte_gap_ms` apart
    int byte_gap_ms = 1;
    Periodic garbage;           // line noise (with a stray start byte) before the answer
    unsigned silent_after = 0;  // after this many requests ...
    unsigned silent_count = 0;  // ... this many get no answer
};

// The data of the answer to one poll request.
struct PollAnswer {
    std::uint8_t request;
    std::vector<std::uint8_t> data;
};

struct Scenario {
    std::uint8_t version = 0x21;
    std::uint8_t address = 1;
    std::uint8_t device_class = 0x60;
    int baud = 19200;
    std::vector<PollAnswer> answers;  // one per request of the round
    bool control_accept = true;
    std::uint8_t refuse_code = 0x06;
    Faults faults;

    // The answer data for a poll request, or nullptr for another code.
    const PollAnswer* answer_for(std::uint8_t request) const;
};

// Reads a scenario; members not given keep the healthy unit's values
// (default_scenario()), a reading not given keeps its reading. Throws
// ScenarioError, whose message starts with `source`.
Scenario load_scenario(const Json::Value& root, const std::string& source = "scenario");
// The same from a file of at most input::kMaxInputBytes, through the one JSON
// reader (input::read_json_file).
Scenario load_scenario_file(const std::string& path);

// A JSON document from a file (input::read_json_file); throws ScenarioError
// with a one-line reason.
Json::Value read_json_file(const std::string& path);

// The healthy unit that glacio-sim plays without a scenario.
Scenario default_scenario();

}  // namespace sim
