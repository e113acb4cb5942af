// run --mqtt: the last rounds of a unit kept in memory, so that what the
// broker did not take yet can be sent when it is back. Nothing here talks to
// a broker.
#pragma once

#include "glacio8000/record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

struct KeptRound {
    std::uint64_t seq = 0;     // 1 for the first round kept, one up from there
    std::int64_t time_ms = 0;  // when it was published, since 1970
    unsigned number = 0;       // the run's number of the round
    std::array<unsigned char, glacio::kRecordSize> record{};
};

// The newest `capacity` rounds, oldest first. Its room grows as rounds come,
// up to `capacity`; then each round takes the place of the oldest, without
// an allocation.
class RoundRing {
public:
    explicit RoundRing(std::size_t capacity) : capacity_(capacity) {}

    void push(std::int64_t time_ms, unsigned number, const unsigned char* record);
    // The rounds of before `time_ms` left out.
    void forget_before(std::int64_t time_ms);

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Round `i` from the oldest; i < size().
    const KeptRound& operator[](std::size_t i) const {
        return rounds_[(first_ + i) % rounds_.size()];
    }
    // The index of the round after the one numbered `seq`; 0 when that one
    // is gone, size() when it is the newest.
    std::size_t after(std::uint64_t seq) const {
        if (size_ == 0 || seq < (*this)[0].seq) return 0;
        return std::min<std::size_t>(size_, static_cast<std::size_t>(seq - (*this)[0].seq) + 1);
    }

private:
    std::size_t capacity_;
    std::vector<KeptRound> rounds_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
    std::uint64_t seq_ = 0;
};

}  // namespace tool
