// How the run gets a line to poll: a serial port or a device server's
// connection (kept up by a LineKeeper), or a simulator started on a
// pseudo-terminal; the in-process tests hand the run lines of their own.
#pragma once

#include "host/events/events.h"
#include "host/options/options.h"
#include "host/session/line.h"
#include "host/session/link.h"
#include "host/session/sim_child.h"
#include "host/wire/serial.h"

#include <memory>
#include <string>

namespace tool::run {

struct MadeLine {
    std::string path;                 // the port polled
    std::unique_ptr<SimProcess> sim;  // the simulator serving it, when one was started
    std::shared_ptr<KeptLine> line;
    std::unique_ptr<Link> link;
};

class LineMaker {
public:
    virtual ~LineMaker() = default;
    // Line `options`, at `settings` (its speed the device's), its link's
    // events to `events`. A line that is not there yet is left down, to be
    // reopened; throws SimError, wire::SerialError or UserError for one that
    // can never be polled.
    virtual MadeLine make(const LineOptions& options, const wire::LineSettings& settings,
                          const LinkSettings& link, Sinks& events) = 0;
};

// The lines of glacio-host run: `sim` is the simulator program started for a
// line without a port.
class SystemLines : public LineMaker {
public:
    explicit SystemLines(std::string sim) : sim_(std::move(sim)) {}
    MadeLine make(const LineOptions& options, const wire::LineSettings& settings,
                  const LinkSettings& link, Sinks& events) override;

private:
    std::string sim_;
};

}  // namespace tool::run
