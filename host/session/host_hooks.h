// The stand-in host as glacio-host run and rerun set it up: one device per
// unit, made through the plugin's provider and preset for its line, and the
// host's hooks that carry each device's requests to its line and catch what
// it publishes.
#pragma once

#include "host/standin/loader.h"
#include "host/standin/recorder.h"
#include "host/session/link.h"
#include "host/session/poller.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tool {

// A new unit's device, kept in `devices`; `baud` 0 keeps the device's
// preset. Throws std::runtime_error when the device does not speak PMBus.
std::unique_ptr<PolledUnit> make_unit(standin::Plugin& plugin,
                                      std::vector<standin::DevicePtr>& devices,
                                      const UnitInfo& info, int baud);

// Installs the host's hooks for `units`, each polled on its Link, and takes
// them down when it goes. The host keeps no log: devices are polled from
// their lines' threads, and the hooks only read maps made here. `also`, if
// given, sees every host call with the unit that made it.
class HostHooks {
public:
    using Also = std::function<void(const UnitInfo&, const standin::HostCall&)>;

    HostHooks(const std::vector<std::pair<PolledUnit*, Link*>>& units, Also also = nullptr);
    ~HostHooks();
    HostHooks(const HostHooks&) = delete;
    HostHooks& operator=(const HostHooks&) = delete;

private:
    std::map<const SMDVDevice*, PolledUnit*> unit_of_;
    std::map<const PMBusProtocol*, Link*> link_of_;
    Also also_;
};

}  // namespace tool
