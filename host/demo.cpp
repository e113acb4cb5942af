// glacio-demo [PLUGIN]: loads the plugin as the controller does, runs one
// poll round on a new device with canned answers of a healthy unit, and
// prints every host call the device made.
#include "host/loader.h"
#include "host/recorder.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

void print_call(const standin::HostCall& c) {
    std::printf("host <- %s", c.name.c_str());
    for (long long v : c.ints) std::printf(" %lld", v);
    for (const auto& t : c.texts) std::printf(" \"%s\"", t.c_str());
    if (c.name == "CheckThresholdBool") std::printf(" %s", c.flag ? "active" : "inactive");
    if (!c.bytes.empty()) {
        std::printf(" [");
        for (unsigned char b : c.bytes) std::printf("%02X", b);
        std::printf("]");
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : GLACIO_DEFAULT_PLUGIN;
    try {
        standin::Plugin plugin(path);
        auto device = plugin.create_device();
        auto* unit = dynamic_cast<PMBusProtocol*>(device.get());
        if (unit == nullptr) throw standin::LoadError("device does not speak PMBus");
        std::printf("device type %s\n", device->DeviceType().c_str());
        standin::Host::instance().observer = print_call;

        // Answers of a unit at 23.5 / 30.0 / 45.0, no alarms.
        const unsigned char answers[5][12] = {
            {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2},
            {},
            {0x01, 0, 0, 0},
            {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0A},
            {},
        };
        const std::uint16_t lengths[5] = {12, 0, 4, 12, 12};
        device->RefreshStatus();
        for (int i = 0; i < 5; ++i) {
            PMBusFrame frame{};
            frame.length = lengths[i];
            std::memcpy(frame.data, answers[i], sizeof answers[i]);
            unit->rx_frame_ = &frame;
            unit->process_payload();
            unit->rx_frame_ = nullptr;
        }
        standin::Host::instance().observer = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glacio-demo: %s\n", e.what());
        return 2;
    }
}
