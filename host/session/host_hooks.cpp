#include "host/session/host_hooks.h"

#include "glacio8000/record.h"

#include <cstring>
#include <stdexcept>

namespace tool {

std::unique_ptr<PolledUnit> make_unit(standin::Plugin& plugin,
                                      std::vector<standin::DevicePtr>& devices,
                                      const UnitInfo& info, int baud) {
    devices.push_back(plugin.create_device());
    auto* protocol = dynamic_cast<PMBusProtocol*>(devices.back().get());
    if (protocol == nullptr)
        throw std::runtime_error(plugin.path() + ": its device does not speak PMBus");
    if (baud != 0) protocol->serial_setting_ = baud;
    protocol->host_flag_ = info.address;
    auto u = std::make_unique<PolledUnit>();
    u->info = info;
    u->device = devices.back().get();
    u->protocol = protocol;
    return u;
}

HostHooks::HostHooks(const std::vector<std::pair<PolledUnit*, Link*>>& units, Also also)
    : also_(std::move(also)) {
    for (const auto& [unit, link] : units) {
        unit_of_[unit->device] = unit;
        link_of_[unit->protocol] = link;
    }
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_keep_log(false);
    host.observer = [this](const standin::HostCall& c) {
        const auto it = unit_of_.find(c.device);
        if (it == unit_of_.end()) return;
        if (also_) also_(it->second->info, c);
        if (c.name != "SendSP" || c.bytes.size() != glacio::kRecordSize) return;
        Published& p = it->second->published;
        std::memcpy(p.record.data(), c.bytes.data(), glacio::kRecordSize);
        p.got = true;
    };
    host.transport = [this](PMBusProtocol& dev, std::uint8_t device_class, std::uint8_t code,
                            const std::uint8_t* data, int count) {
        const auto it = link_of_.find(&dev);
        if (it != link_of_.end())
            it->second->send({dev.protocol_setting_, dev.host_flag_, device_class, code}, data,
                             count);
    };
}

HostHooks::~HostHooks() { standin::Host::instance().clear(); }

}  // namespace tool
