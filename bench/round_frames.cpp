#include "bench/round_frames.h"

#ifdef GLACIO_HAVE_WIRE_FRAMING
#include "host/wire/framing.h"
#endif

#include <cstdint>

namespace proving {

namespace {

RoundFrames make_healthy_round() {
    // Data bytes per request, high byte first for the analog words.
    const unsigned char data[glacio::kPollRequests][12] = {
        {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2},                                      // 0x42
        {},                                                                        // 0x85
        {0x01, 0x00, 0x00, 0x00},                                                  // 0x43
        {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0A},  // 0x47
        {0x00, 0x00, 0x5A, 0x00, 0x00, 0x00},                                      // 0x82
    };
    RoundFrames frames{};
    for (std::size_t i = 0; i < glacio::kPollRequests; ++i) {
        PMBusFrame& f = frames.answers[i];
        f.status = 0;
        f.length = glacio::kPollSequence[i].min_length;
        for (std::size_t j = 0; j < sizeof data[i]; ++j) f.data[j] = data[i][j];
    }
    return frames;
}

#ifdef GLACIO_HAVE_WIRE_FRAMING

// The device's serial and protocol presets, as the host frames its requests.
constexpr std::uint8_t kVersion = 0x21;
constexpr std::uint8_t kAddress = 1;

std::size_t wire_bytes(std::uint8_t code, const unsigned char* data, std::size_t n) {
    std::uint8_t out[wire::kMaxFrameSize];
    const wire::Header header{kVersion, kAddress, glacio::kDeviceClass, code};
    return wire::encode(header, data, n, out, sizeof out);
}

std::size_t request_bytes(std::uint8_t code) { return wire_bytes(code, nullptr, 0); }
std::size_t answer_bytes(const PMBusFrame& f) {
    return wire_bytes(wire::kRtnNormal, f.data, f.length);
}

#else

// Without the wire encoder in this build: the ASCII-hex frame the stand-in
// host's wire framing is laid out as, start byte + 12 header digits + two
// digits per data byte + 4 checksum digits + end byte.
constexpr std::size_t assumed_frame_bytes(std::size_t n) { return 1 + 12 + 2 * n + 4 + 1; }

std::size_t request_bytes(std::uint8_t) { return assumed_frame_bytes(0); }
std::size_t answer_bytes(const PMBusFrame& f) { return assumed_frame_bytes(f.length); }

#endif

}  // namespace

const RoundFrames& healthy_round() {
    static const RoundFrames frames = make_healthy_round();
    return frames;
}

LineCost line_cost(const RoundFrames& frames, long baud) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < glacio::kPollRequests; ++i)
        bytes += request_bytes(glacio::kPollSequence[i].request) + answer_bytes(frames.answers[i]);
    constexpr double kBitsPerCharacter = 10;
    return {bytes, static_cast<double>(bytes) * kBitsPerCharacter / static_cast<double>(baud)};
}

const char* frame_size_basis() {
#ifdef GLACIO_HAVE_WIRE_FRAMING
    return "frames as the stand-in host's wire encoder writes them";
#else
    return "assumed frames of 18 + 2 x data bytes (ASCII-hex framing; no wire encoder in this "
           "build)";
#endif
}

}  // namespace proving
