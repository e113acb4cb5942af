// Wire captures: every byte a run sent to its line and read from it, in
// order, with the run's verdicts (requests, late answers, rounds, controls,
// line losses), as JSON Lines a tool can read back. docs/capture.md gives
// the format member by member.
//
// The writer is a sink of the run's events; it keeps a round's lines in
// memory and writes them at the round's end, so a run that is killed loses
// at most the round in progress. The reader takes the file back line by
// line, within bounds, and skips a last line that was cut short.
#pragma once

#include "host/tool/run_events.h"
#include "host/tool/run_session.h"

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
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    std::string result;    // Request: answered, unanswered, refused, not_sent
                           // Round: published, abandoned, interrupted
                           // Line: opened, lost, reopened; Unit: stale, reestablished
    std::string why;       // Request, Round, Control: why it did not go through; Line: the error
    long long ms = 0;      // Round, Control: how long it took; Late: after the request
    Json::Value json;      // the whole line, for what is not given above
};

// The header of a capture of `line`, polled on `port` at `baud`; `settings`:
// each unit's settings as read.
CaptureHeader capture_header(const RunOptions& run, const LineOptions& line,
                             const std::vector<Json::Value>& settings, const std::string& port,
                             int baud, const std::string& tool_version);

// Writes a capture of one line's traffic. Opens (and empties) `path` at
// once; throws CaptureError.
class CaptureSink : public Sink {
public:
    CaptureSink(const std::string& path, const CaptureHeader& header);
    // The same with the offset 0 and the header's start at `start`: for a
    // capture on another clock than the system's (a re-run's).
    CaptureSink(const std::string& path, const CaptureHeader& header, const Stamp& start);
    ~CaptureSink() override;
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    void raw(const Stamp& t, bool sent, const std::uint8_t* bytes, std::size_t n) override;
    void request(const Stamp& t, const RequestEvent& e) override;
    void late(const Stamp& t, const LateEvent& e) override;
    void round(const Stamp& t, const RoundEvent& e) override;
    void control(const Stamp& t, const ControlEvent& e) override;
    void line(const Stamp& t, const LineEvent& e) override;
    void unit(const Stamp& t, const UnitEvent& e) override;
    // The run's total (no unit) ends the capture.
    void summary(const Stamp& t, const Summary& s) override;
    // Writes what the round added; throws CaptureError when the file does
    // not take it.
    void round_end() override { write_out(); }

private:
    void add(const Stamp& t, const std::string& members);
    void write_out();

    std::string path_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::string pending_;  // lines not written yet
};

// Reads a capture. The constructor reads the header; throws CaptureError:
//   "<path>: cannot open: <reason>", "<path>: larger than 1 GiB",
//   "<path>: line N: <what is wrong>" (a line too long, not JSON, a member
//   missing or of the wrong kind, another format version).
class CaptureReader {
public:
    explicit CaptureReader(const std::string& path);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    const CaptureHeader& header() const { return header_; }

    // The next entry; false at the end. A last line with no line feed was
    // cut short by a run that was stopped while writing it: it is skipped,
    // and torn() says so.
    bool next(CaptureEntry& entry);
    bool torn() const { return torn_; }
    // "<path>: line N is cut short (the run was stopped while writing it); ignored"
    std::string torn_note() const;
    const std::string& path() const { return path_; }

private:
    // The next whole line; false at the end.
    bool next_line(std::string& line);
    [[noreturn]] void fail(long line, const std::string& why) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    long number_ = 0;
    std::uint64_t read_ = 0;
    bool torn_ = false;
    CaptureHeader header_;
};

// The `event` member that names an entry's kind ("tx", "rx", "request", ...).
const char* capture_kind_name(CaptureEntry::Kind kind);

}  // namespace tool
