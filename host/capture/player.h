// A capture played as the unit it recorded: each request gets the answer the
// captured unit gave to the same request bytes, in capture order, chunk by
// chunk with the captured delays. glacio-sim --capture serves it.
#pragma once

#include "host/capture/reader.h"
#include "host/wire/framing.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tool {

// A piece of an answer and when it went on the line, from the request.
struct PlayedChunk {
    long long delay_us = 0;
    std::vector<unsigned char> bytes;
};

class CapturePlayer {
public:
    // Reads the capture at `path`; throws CaptureError. `torn_note` is set
    // when its last line was cut short.
    CapturePlayer(const std::string& path, std::string& torn_note);

    // The answer to `request`: the next one captured for the same bytes
    // (empty when the unit said nothing), or nullptr when the capture holds
    // no more answers to it; such requests are counted.
    const std::vector<PlayedChunk>* answer(const wire::Frame& request);

    unsigned long long unanswered() const { return unanswered_; }
    int baud() const { return baud_; }

private:
    std::map<std::vector<unsigned char>, std::deque<std::vector<PlayedChunk>>> answers_;
    std::vector<PlayedChunk> current_;
    unsigned long long unanswered_ = 0;
    int baud_ = 19200;
};

}  // namespace tool
