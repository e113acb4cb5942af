// The line of a re-run: what a capture says was read, on the capture's
// clock, and a check of every write against what the capture says was sent.
// No byte crosses a real line and no wait takes time: a read gets the next
// received chunk if it came within the read's wait on the capture's clock,
// else the wait passes at once.
#pragma once

#include "host/session/link.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

class CaptureLine : public LineIO {
public:
    struct Chunk {
        enum Kind { Sent, Received, Lost } kind;
        long long us;
        std::vector<unsigned char> bytes;
        long line;          // of the capture
        std::string place;  // Sent: where it sits, for a person ("unit 1 round 3, request 2")
        std::string why;    // Lost
    };

    // The first write that was not the capture's.
    struct Difference {
        std::string where;
        std::string expected;  // hex; "" when the capture had no request there
        std::string actual;
        long line = 0;  // of the capture
    };

    // `start`: the wall time of the capture's microsecond 0. `complete`: the
    // capture holds the run to its end, so a write past its last request is
    // a difference rather than the capture's cut-off.
    CaptureLine(std::vector<Chunk> chunks, std::chrono::system_clock::time_point start,
                bool complete);

    Clock::time_point now() override { return base_ + std::chrono::microseconds(us_); }
    Stamp stamp() override;
    // A write that differs, or one past the end of a capture cut off, asks
    // for a stop (request_stop()) and fails with no error.
    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override;
    // A lost chunk asks for a stop and reads as the line closed.
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override;
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override;

    // The capture's clock, in microseconds from its start.
    long long us() const { return us_; }
    const std::optional<Difference>& difference() const { return difference_; }
    // The capture ran out of requests (it was cut off).
    bool ended() const { return ended_; }
    // The capture's line was lost here: its text.
    const std::string& lost() const { return lost_; }

private:
    void skip();

    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;  // into a received chunk read in part
    std::chrono::system_clock::time_point start_wall_;
    Clock::time_point base_;
    long long us_ = 0;
    bool complete_;
    bool ended_ = false;
    std::string lost_;
    std::optional<Difference> difference_;
};

}  // namespace tool
