// glacio-host run: the lines polled, each on a thread of its own, the
// sinks made from their plugs and hung on one event stream, reloads put in
// place between rounds, and the summaries at the end.
#pragma once

#include "host/events/sink_plug.h"
#include "host/options/options.h"
#include "host/run/line_maker.h"

#include <memory>
#include <string>

namespace tool::run {

// What the run is, beside its options.
struct RunSetup {
    std::string version;               // the tool's
    SinkPlugs plugs;                   // in the order their sinks are hung on the stream
    std::unique_ptr<LineMaker> lines;  // null: SystemLines with the options' simulator
};

// Runs the session and returns the exit status (host/common/exit_status.h),
// after a one-line error on standard error for anything unusable.
int run_session(const RunOptions& options, RunSetup setup);

}  // namespace tool::run
