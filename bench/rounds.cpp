// glacio-rounds [ROUNDS] [PLUGIN]: loads the plugin through dlopen, as the
// controller does, and runs ROUNDS poll rounds (default 1000) of one device
// against a stand-in host that does nothing, for counting instructions per
// round under callgrind (bench/callgrind.sh):
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=glacio_measured_rounds build/default/bench/glacio-rounds 1000
//
// Only glacio_measured_rounds is counted. One round runs before it, so what
// the first round sets up once (the time zone, the stream buffers, the lazy
// binding of the plugin's calls) stays out. The plugin is its own object,
// apart from the stand-in host in this program, so callgrind can tell the
// plugin's instructions from the host's. PLUGIN defaults to the plugin built
// beside this program.
#include "bench/quiet_stdout.h"
#include "bench/round_frames.h"

#include "host/standin/loader.h"
#include "host/standin/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" __attribute__((noinline)) void glacio_measured_rounds(PMBusProtocol& dev,
                                                                 const proving::RoundFrames& frames,
                                                                 long rounds) {
    for (long i = 0; i < rounds; ++i) proving::run_round(dev, frames);
}

int main(int argc, char** argv) {
    long rounds = 1000;
    std::string plugin_path = GLACIO_PLUGIN_PATH;
    if (argc > 3) {
        std::fprintf(stderr, "usage: glacio-rounds [ROUNDS] [PLUGIN]\n");
        return 2;
    }
    if (argc >= 2) {
        char* end = nullptr;
        errno = 0;
        rounds = std::strtol(argv[1], &end, 10);
        if (errno != 0 || end == argv[1] || *end != '\0' || rounds < 1) {
            std::fprintf(stderr, "glacio-rounds: \"%s\" is not a positive number of rounds\n",
                         argv[1]);
            return 2;
        }
    }
    if (argc == 3) plugin_path = argv[2];

    standin::Host::instance().set_recording(false);
    try {
        const standin::Plugin plugin(plugin_path);
        const standin::DevicePtr device = plugin.create_device();
        auto* dev = dynamic_cast<PMBusProtocol*>(device.get());
        if (dev == nullptr) {
            std::fprintf(stderr, "glacio-rounds: %s: the device is not a PMBus device\n",
                         plugin_path.c_str());
            return 1;
        }
        const proving::RoundFrames& frames = proving::healthy_round();
        {
            proving::QuietStdout quiet;
            proving::run_round(*dev, frames);
            glacio_measured_rounds(*dev, frames, rounds);
        }
        if (dev->signal_seq_ != 20) {
            std::fprintf(stderr, "glacio-rounds: the rounds did not end with their alarm reports\n");
            return 1;
        }
    } catch (const standin::LoadError& e) {
        std::fprintf(stderr, "glacio-rounds: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "glacio-rounds: %ld rounds\n", rounds);
    return 0;
}
