// glacio-host replay's interpreter: one device of a plugin driven through a
// script of JSON Lines, one host action a line (settings, refresh, frame,
// ioctl, cache, ...; docs/host-tool.md), and the trace of what happens: a
// line per action with its outcome, a line per host call the plugin makes,
// and the plugin's own standard output in its place.
//
// Each script line is checked completely before anything of it reaches the
// device, so a malformed line stops the script without half-running it. The
// lines before it have run and their trace is out.
#pragma once

#include "host/input/bounded_input.h"
#include "host/replay/trace.h"

#include <string>

namespace tool {

struct ReplaySettings {
    std::string plugin;
    // Give the device no more than the host guarantees: frames of exactly
    // the guaranteed size, and only the lines of the plugin it flushed itself.
    bool strict = false;
};

// Runs the script's lines until its end or a bad line. The trace goes to
// `trace`, by default to the original standard output, each line checked
// and flushed (a trace that stops short, at a plugin that crashes, still
// holds every line before); a trace that cannot be written throws
// OutputError. Returns "" for a script run to its end, else one line: why
// the replay could not start (the plugin) or stopped ("line 3: ...").
std::string run_script(input::LineReader& lines, const ReplaySettings& settings,
                       const TraceWriter& trace = {});

}  // namespace tool
