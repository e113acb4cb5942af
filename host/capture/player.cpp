/*
 * Files the chunks of a capture under the request bytes that preceded them, then replays them as
 * the same requests arrive.
 */
#include "host/capture/player.h"

#include <algorithm>

namespace tool {

CapturePlayer::CapturePlayer(const std::string& path, std::string& torn_note) {
    CaptureReader reader(path);
    baud_ = reader.header().baud;
    CaptureEntry e;
    std::vector<PlayedChunk>* answer = nullptr;
    long long sent_us = 0;
    while (reader.next(e)) {
        if (e.kind == CaptureEntry::Sent) {
            auto& queue = answers_[e.bytes];
            queue.emplace_back();
            // Stays valid while chunks are added, since the queue next grows at another Sent
            // entry, which sets it anew.
            answer = &queue.back();
            sent_us = e.us;
        } else if (e.kind == CaptureEntry::Received && answer != nullptr) {
            answer->push_back({std::max(0LL, e.us - sent_us), e.bytes});
        }
    }
    torn_note = reader.torn() ? reader.torn_note() : std::string();
}

const std::vector<PlayedChunk>* CapturePlayer::answer(const wire::Frame& request) {
    std::uint8_t frame[wire::kMaxFrameSize];
    const std::size_t n = wire::encode(request.header, request.data.data(), request.length, frame,
                                       sizeof frame);
    const auto it = answers_.find(std::vector<unsigned char>(frame, frame + n));
    if (it == answers_.end() || it->second.empty()) {
        ++unanswered_;
        return nullptr;
    }
    // Moved out before the pop, which destroys the queue's element; the returned pointer holds
    // until the next answered request replaces current_.
    current_ = std::move(it->second.front());
    it->second.pop_front();
    return &current_;
}

}  // namespace tool
