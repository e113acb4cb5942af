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

private:
    void add(const Stamp& t, const std::string& members);
    void write_out();

    std::string path_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::string pending_;  // lines not written yet
};

}  // namespace tool
