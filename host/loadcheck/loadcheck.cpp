// glacio-loadcheck PLUGIN: the smallest host that proves a plugin file works
// on a controller's libraries. It loads the plugin as the host does (dlopen,
// get_providers, create), hands it settings, runs one poll round of canned
// answers from a healthy unit and prints the record the device published, in
// hex. Built against the controller's own root file system beside the plugin
// (scripts/build-controller.sh) and run there under the emulator, it shows
// that the plugin, its C++ library, JsonCpp and Boost load and work together.
//
// Exit status: 0 when the round published one record; 1 when the plugin
// cannot be loaded or the round did not publish; 2 for a wrong command line.
#include "framework/host.h"
#include "glacio8000/protocol.h"
#include "host/standin/loader.h"
#include "host/standin/recorder.h"

#include <json/value.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// Data bytes of the answers to 0x42, 0x85, 0x43, 0x47 and 0x82, high byte
// first for the analog words: a unit at 23.5 / 30.0 / 45.0 with no alarm.
const unsigned char kAnswers[glacio::kPollRequests][12] = {
    {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2},
    {},
    {0x01, 0x00, 0x00, 0x00},
    {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0A},
    {0x00, 0x00, 0x5A, 0x00, 0x00, 0x00},
};

int check(const char* path) {
    standin::Host& host = standin::Host::instance();
    const standin::Plugin plugin(path);
    const standin::DevicePtr device = plugin.create_device();
    auto* dev = dynamic_cast<PMBusProtocol*>(device.get());
    if (dev == nullptr) {
        std::fprintf(stderr, "glacio-loadcheck: %s: the device is not a PMBus device\n", path);
        return 1;
    }

    // The settings cross from host to plugin as the host's Json::Value.
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = "1";
    dev->InitSetting(settings);

    host.clear_calls();
    dev->RefreshStatus();
    for (std::size_t i = 0; i < glacio::kPollRequests; ++i) {
        PMBusFrame answer{};
        answer.length = glacio::kPollSequence[i].min_length;
        for (std::size_t j = 0; j < sizeof kAnswers[i]; ++j) answer.data[j] = kAnswers[i][j];
        dev->rx_frame_ = &answer;
        dev->process_payload();
    }
    std::fflush(stdout);

    int published = 0;
    std::string hex;
    for (const standin::HostCall& c : host.calls()) {
        if (c.name != "SendSP") continue;
        ++published;
        static const char kDigits[] = "0123456789abcdef";
        hex.clear();
        for (unsigned char b : c.bytes) {
            hex += kDigits[b >> 4];
            hex += kDigits[b & 0x0F];
        }
    }
    if (published != 1 || hex.size() != 2 * sizeof(Glacio8000_data_t)) {
        std::fprintf(stderr,
                     "glacio-loadcheck: %s: the round published %d records, not one of %zu bytes\n",
                     path, published, sizeof(Glacio8000_data_t));
        return 1;
    }
    std::printf("published %s\n", hex.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: glacio-loadcheck PLUGIN\n");
        return 2;
    }
    try {
        return check(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glacio-loadcheck: %s\n", e.what());
        return 1;
    }
}
