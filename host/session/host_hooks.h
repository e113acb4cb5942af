// The host's hooks of a run: they carry each device's requests to its line
// and catch what it publishes.
#pragma once

#include "host/standin/recorder.h"
#include "host/session/link.h"
#include "host/session/poller.h"

#include <map>
#include <vector>

namespace tool {

// Installs the host's hooks for `units`, each polled on its Link, and takes
// them down when it goes. The host keeps no log: devices are polled from
// their lines' threads, and the hooks only read maps made here. The records
// a device hands the host (SendSP, SaveDeviceHistory) go to `events`, marked
// with its unit.
class HostHooks {
public:
    HostHooks(const std::vector<std::pair<PolledUnit*, Link*>>& units, Sink& events);
    ~HostHooks();
    HostHooks(const HostHooks&) = delete;
    HostHooks& operator=(const HostHooks&) = delete;

private:
    std::map<const SMDVDevice*, PolledUnit*> unit_of_;
    std::map<const PMBusProtocol*, Link*> link_of_;
    Sink& events_;
};

}  // namespace tool
