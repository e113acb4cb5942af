#include "host/session/host_hooks.h"

#include "glacio8000/record.h"

#include <cstring>

namespace tool {

HostHooks::HostHooks(const std::vector<std::pair<PolledUnit*, Link*>>& units, Sink& events)
    : events_(events) {
    for (const auto& [unit, link] : units) {
        unit_of_[unit->device] = unit;
        link_of_[unit->protocol] = link;
    }
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_keep_log(false);
    std::vector<std::string> observed;
    for (const RecordCallRow& r : kRecordCalls) observed.push_back(r.host_call);
    host.set_observed(observed);
    host.observer = [this](const standin::HostCall& c) {
        const auto it = unit_of_.find(c.device);
        if (it == unit_of_.end()) return;
        const RecordCallRow* call = nullptr;
        for (const RecordCallRow& r : kRecordCalls)
            if (c.name == r.host_call) call = &r;
        if (call == nullptr) return;
        const bool published = call->call == RecordEvent::Published;
        PolledUnit& unit = *it->second;
        events_.record(Stamp::now(&unit.info), {call->call, c.bytes.data(), c.bytes.size()});
        if (!published || c.bytes.size() != glacio::kRecordSize) return;
        std::memcpy(unit.published.record.data(), c.bytes.data(), glacio::kRecordSize);
        unit.published.got = true;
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
