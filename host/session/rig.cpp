/*
 * Makes one PMBus device per unit from the loaded plugin, points the host's hooks at the units and
 * their links, runs each device's InitSetting, and merges the pollers' counts at the end. add()
 * appends to the device, settings and unit lists together, so one index means the same unit in all
 * three; hook() and init_settings() rely on that.
 */
#include "host/session/rig.h"

namespace tool {

Rig::Rig(const std::string& plugin) : plugin_(std::make_unique<standin::Plugin>(plugin)) {}

Rig::~Rig() = default;

PolledUnit& Rig::add(const UnitSetup& setup) {
    devices_.push_back(plugin_->create_device());
    auto* protocol = dynamic_cast<PMBusProtocol*>(devices_.back().get());
    if (protocol == nullptr)
        throw RigError(plugin_->path() + ": its device does not speak PMBus");
    if (setup.baud != 0) protocol->serial_setting_ = setup.baud;
    protocol->host_flag_ = setup.info.address;
    auto u = std::make_unique<PolledUnit>();
    u->info = setup.info;
    u->device = devices_.back().get();
    u->protocol = protocol;
    u->interval_ms = setup.interval_ms;
    u->controls = setup.controls;
    settings_.push_back(setup.settings);
    // Held by pointer, so the reference returned here and those kept by hooks and pollers survive
    // the list growing.
    units_.push_back(std::move(u));
    return *units_.back();
}

void Rig::hook(const std::vector<Link*>& links, Sink& events) {
    std::vector<std::pair<PolledUnit*, Link*>> polled;
    for (std::size_t i = 0; i < units_.size() && i < links.size(); ++i)
        polled.emplace_back(units_[i].get(), links[i]);
    hook(polled, events);
}

void Rig::hook(const std::vector<std::pair<PolledUnit*, Link*>>& units, Sink& events) {
    // The old hooks must be gone before the new ones are built; assigning alone would destroy them
    // afterwards.
    hooks_.reset();
    hooks_ = std::make_unique<HostHooks>(units, events);
}

void Rig::init_settings(std::size_t from) {
    for (std::size_t i = from; i < devices_.size(); ++i) {
        try {
            devices_[i]->InitSetting(settings_[i]);
        } catch (const std::exception& e) {
            throw RigError("InitSetting failed: " + std::string(e.what()));
        }
    }
}

std::vector<Summary> report_summaries(const std::vector<PolledLine>& lines, Sink& events,
                                      const Retired& retired) {
    // Retired units count too: one polled and one retired make 2, so each gets its own summary
    // before the total.
    std::size_t count = retired.units.size();
    for (const PolledLine& l : lines) count += l.units.size();
    std::vector<Summary> all;
    std::uint64_t losses = retired.line_losses, reopened = retired.reopened;
    for (const PolledLine& l : lines) {
        std::vector<Summary> s = l.poller->summaries();
        for (std::size_t j = 0; j < s.size() && j < l.units.size(); ++j) {
            s[j].line_losses = l.line->losses();
            s[j].reopened = l.line->reopened();
            if (count > 1) events.summary(Stamp::now(&l.units[j]->info), s[j]);
            all.push_back(s[j]);
        }
        losses += l.line->losses();
        reopened += l.line->reopened();
    }
    const std::size_t polled = all.size();
    for (const auto& [unit, s] : retired.units) {
        if (count > 1) events.summary(Stamp::now(&unit->info), s);
        all.push_back(s);
    }
    Summary total = total_of(all);
    // Losses belong to a line, not a unit: two units on a line lost 3 times each show 3, yet the
    // total must say 3, not 6.
    total.line_losses = losses;
    total.reopened = reopened;
    events.summary(Stamp::now(), total);
    // Retired summaries were appended last, so cutting back to the polled count drops just those.
    all.resize(polled);
    return all;
}

}  // namespace tool
