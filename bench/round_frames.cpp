/*
 * Builds one fixed set of poll answers and prices a round by encoding every request and answer
 * with the wire framing and adding up the lengths. The poll table drives both halves: it sets the
 * answer lengths and the request codes, so answers and table must stay in the same order. The
 * device supplies the header fields and the line speed.
 */
#include "bench/round_frames.h"

#include "host/wire/framing.h"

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
        // The length comes from the poll table, not from the row above; row bytes not listed are
        // zero. The first word, 0x00EB, is 235 tenths, or 23.5.
        f.length = glacio::kPollSequence[i].min_length;
        for (std::size_t j = 0; j < sizeof data[i]; ++j) f.data[j] = data[i][j];
    }
    return frames;
}

std::size_t wire_bytes(const wire::Header& header, const unsigned char* data, std::size_t n) {
    std::uint8_t out[wire::kMaxFrameSize];
    return wire::encode(header, data, n, out, sizeof out);
}

}  // namespace

const RoundFrames& healthy_round() {
    // Built on the first call and kept until the program ends, so devices may hold pointers into
    // it.
    static const RoundFrames frames = make_healthy_round();
    return frames;
}

wire::Header frame_header(const SMDSPDevice& dev, std::uint8_t code) {
    return {dev.protocol_setting_, dev.host_flag_, glacio::kDeviceClass, code};
}

LineCost line_cost(const RoundFrames& frames, const SMDSPDevice& dev) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < glacio::kPollRequests; ++i) {
        const PMBusFrame& answer = frames.answers[i];
        bytes += wire_bytes(frame_header(dev, glacio::kPollSequence[i].request), nullptr, 0);
        bytes += wire_bytes(frame_header(dev, wire::kRtnNormal), answer.data, answer.length);
    }
    constexpr double kBitsPerCharacter = 10;
    // For example, 96 bytes at 19200 baud are 960 bits, or 50 ms.
    return {bytes, static_cast<double>(bytes) * kBitsPerCharacter /
                       static_cast<double>(dev.serial_setting_)};
}

}  // namespace proving
