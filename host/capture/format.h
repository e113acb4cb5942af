// Wire captures: every byte a run sent to its line and read from it, in
// order, with the run's verdicts (requests, late answers, rounds, controls,
// line losses), as JSON Lines a tool can read back. docs/capture.md gives
// the format member by member.
//
// This header holds the format's types, shared by the writer (writer.h), the
// reader (reader.h) and the player (player.h).
#pragma once

#include "host/common/user_error.h"
#include "host/options/options.h"

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// The version of the format this build writes and reads.
constexpr int kCaptureFormat = 1;
// The longest line a reader takes (a header with large settings files).
constexpr std::size_t kMaxCaptureLine = 1024 * 1024;
// The largest capture a reader takes: about a week of rounds a second.
constexpr std::uint64_t kMaxCaptureBytes = std::uint64_t{1} << 30;

// A capture that cannot be written or read; what() is one line naming the
// file (and the line, for a reader).
class CaptureError : public UserError {
public:
    using UserError::UserError;
};

struct CaptureUnit {
    int address = 1;
    std::string name;                             // "" when it has none
    std::string settings_file;                    // "" when none was given
    Json::Value settings{Json::objectValue};      // what the file held
    unsigned interval_ms = 1000;
    std::vector<ControlRequest> controls;         // as given, in order
};

// The first line of a capture: how the run was made.
struct CaptureHeader {
    int format = kCaptureFormat;
    std::string tool_version;
    std::string plugin;          // the plugin's path
    std::string plugin_version;  // "" when the plugin does not say
    std::string port;
    int baud = 19200;
    std::string framing = "8N1";
    unsigned timeout_ms = 500;
    unsigned rounds = 0;   // per unit as asked; 0: until stopped
    std::vector<CaptureUnit> units;
    std::string start;     // wall time of the monotonic offset 0, ISO 8601
};

// One line after the header.
struct CaptureEntry {
    enum Kind {
        Sent,      // bytes to the line
        Received,  // a chunk read from the line
        Request,   // how a request ended
        Late,      // an answer after its request was given up
        Round,     // a round's outcome
        Control,   // a control command and its status
        Line,      // the line opened, lost or reopened
        Unit,      // a unit went stale or was re-established
        End,       // the run ended and said so: nothing was cut off
    };
    Kind kind = Sent;
    long number = 0;       // its line in the file
    std::string time;      // wall time, ISO 8601 with the offset
    long long us = 0;      // microseconds from the header's start
    int unit = 0;          // the unit's address; 0 for what concerns the line
    std::vector<unsigned char> bytes;  // Sent and Received; Round: the record, when published
    unsigned round = 0;    // Request (0 for a control's request) and Round
    std::string code;      // Request, Late: the request code in hex ("42")
    std::string result;    // the words of the `capture` columns (events.h, round_outcome.h):
                           // Request: answered, unanswered, refused, not sent
                           // Round: published, abandoned, interrupted
                           // Line: opened, lost, reopened; Unit: stale, reestablished
    std::string why;       // Request, Round, Control: why it did not go through; Line: the error
    long long ms = 0;      // Round, Control: how long it took; Late: after the request
    Json::Value json;      // the whole line, for what is not given above
};

// The `event` member that names an entry's kind ("tx", "rx", "request", ...).
const char* capture_kind_name(CaptureEntry::Kind kind);

// The kind named by an `event` member; false for a name no capture has.
bool capture_kind_of(const std::string& name, CaptureEntry::Kind& kind);

}  // namespace tool
