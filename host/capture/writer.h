// Writing a capture (format.h): a sink of the run's events. It keeps a
// round's lines in memory and writes them at the round's end, so a run that
// is killed loses at most the round in progress.
#pragma once

#include "host/capture/format.h"
#include "host/events/events.h"
#include "host/options/options.h"

#include <json/value.h>

#include <chrono>
#include <string>
#include <vector>

namespace tool {

// The header of a capture of `line`, polled on `port` at `baud`; `settings`:
// each unit's settings as read.
CaptureHeader capture_header(const RunOptions& run, const LineOptions& line,
                             const std::vector<Json::Value>& settings, const std::string& port,
                             int baud, const std::string& tool_version);

// Throws the CaptureError a CaptureSink on `path` would: a file that is
// there already is written over only when it is empty, or a capture and
// `overwrite` is given. A device or a pipe is written to as it is. For a
// refusal before anything is started; the sink checks again as it opens.
void check_capture_target(const std::string& path, bool overwrite);

// Whether the regular file at `path` begins as every capture does.
bool is_capture_file(const std::string& path);

// Writes a capture of one line's traffic. Opens `path` at once, emptying it
// only as check_capture_target() allows; throws CaptureError.
class CaptureSink : public Sink {
public:
    CaptureSink(const std::string& path, const CaptureHeader& header, bool overwrite = false);
    // The same with the offset 0 and the header's start at `start`: for a
    // capture on another clock than the system's (a re-run's).
    CaptureSink(const std::string& path, const CaptureHeader& header, const Stamp& start,
                bool overwrite = false);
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

    // Whether `header` is the header this capture began with, but for its
    // start: the same line, speed and units.
    bool begun_with(const CaptureHeader& header) const;
    // Ends this capture, between rounds, with an `end` line of its own
    // rounds naming `next`, and goes on in `next` (new or empty) from
    // `header`; throws CaptureError, leaving the capture as it was.
    void go_on_in(const std::string& next, const CaptureHeader& header, const Stamp& at);
    const std::string& path() const { return path_; }

private:
    void add(const Stamp& t, const std::string& members);
    void write_out();
    void begin(const CaptureHeader& header, const Stamp& start);
    // The `end` line; `next`: the capture the run goes on in, "" for none.
    void end(const Stamp& t, const Summary& s, const std::string& next);

    std::string path_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::string pending_;  // lines not written yet
    std::string header_;   // the header line, without its start
    // Its rounds, for the end of a capture the run goes on after.
    unsigned rounds_ = 0, published_ = 0;
};

}  // namespace tool
