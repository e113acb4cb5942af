// The stand-in host that glacio-host run and rerun both set up: the plugin
// loaded, a device per unit made through its provider and preset for its
// line, the host's hooks that carry each device's requests to its line's
// link and report the records it hands over, each device's InitSetting, and
// the summaries at the end. The sinks are the caller's: it hands over the
// stream they hang on.
#pragma once

#include "host/events/events.h"
#include "host/options/options.h"
#include "host/session/host_hooks.h"
#include "host/session/line.h"
#include "host/session/link.h"
#include "host/session/poller.h"
#include "host/standin/loader.h"

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A unit as the caller asks for it.
struct UnitSetup {
    UnitInfo info;
    int baud = 0;  // 0 keeps the device's preset
    unsigned interval_ms = 1000;
    std::vector<ControlRequest> controls;
    Json::Value settings{Json::objectValue};  // handed to its InitSetting
};

// A rig that cannot be used; what() is one line.
class RigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Rig {
public:
    // Loads the plugin; throws standin::LoadError.
    explicit Rig(const std::string& plugin);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // A new unit's device; throws RigError when the device does not speak
    // PMBus.
    PolledUnit& add(const UnitSetup& setup);
    const std::vector<std::unique_ptr<PolledUnit>>& units() const { return units_; }

    // Installs the host's hooks: the i-th unit added is polled on
    // `links[i]`, and the records its device hands the host go to `events`.
    void hook(const std::vector<Link*>& links, Sink& events);
    // The same for the units given, each on its link, when units come and go
    // (a reload): the others are no longer hooked.
    void hook(const std::vector<std::pair<PolledUnit*, Link*>>& units, Sink& events);

    // Each device's InitSetting with its settings, in the order added, from
    // the `from`-th; throws RigError ("InitSetting failed: ...").
    void init_settings(std::size_t from = 0);

private:
    // Taken down from the last: the hooks first, every device before the
    // plugin that holds its code.
    std::unique_ptr<standin::Plugin> plugin_;
    std::vector<standin::DevicePtr> devices_;
    std::vector<Json::Value> settings_;
    std::vector<std::unique_ptr<PolledUnit>> units_;
    std::unique_ptr<HostHooks> hooks_;
};

// One line polled to its end, for the summaries.
struct PolledLine {
    const LinePoller* poller = nullptr;
    const KeptLine* line = nullptr;
    std::vector<const PolledUnit*> units;  // in the poller's order
};

// Units no longer polled (a reload took them out), each with its summary
// as it was then (its line's losses in it), and the losses of the lines
// no longer polled.
struct Retired {
    std::vector<std::pair<const PolledUnit*, Summary>> units;
    std::uint64_t line_losses = 0;
    std::uint64_t reopened = 0;
};

// Each unit's summary with its line's losses, to `events` when there are
// more units than one (those retired after the others), then the total of
// all; returns the summaries of the units in `lines`.
std::vector<Summary> report_summaries(const std::vector<PolledLine>& lines, Sink& events,
                                      const Retired& retired = {});

}  // namespace tool
