#include "host/mqtt/kept.h"

#include <algorithm>
#include <cstring>

namespace tool {

void RoundRing::push(std::int64_t time_ms, unsigned number, const unsigned char* record) {
    if (capacity_ == 0) return;
    if (size_ == rounds_.size() && rounds_.size() < capacity_) {
        // Grown in place: the oldest is at the front once more.
        std::rotate(rounds_.begin(), rounds_.begin() + static_cast<std::ptrdiff_t>(first_),
                    rounds_.end());
        first_ = 0;
        rounds_.resize(std::min(capacity_, std::max<std::size_t>(16, rounds_.size() * 2)));
    }
    KeptRound* slot = nullptr;
    if (size_ < rounds_.size()) {
        slot = &rounds_[(first_ + size_) % rounds_.size()];
        ++size_;
    } else {
        slot = &rounds_[first_];
        first_ = (first_ + 1) % rounds_.size();
    }
    slot->seq = ++seq_;
    slot->time_ms = time_ms;
    slot->number = number;
    std::memcpy(slot->record.data(), record, slot->record.size());
}

void RoundRing::forget_before(std::int64_t time_ms) {
    while (size_ > 0 && rounds_[first_].time_ms < time_ms) {
        first_ = (first_ + 1) % rounds_.size();
        --size_;
    }
}

}  // namespace tool
