#include "framework/trace.h"

#include <iostream>

namespace trace {

void Line::spill() {
    if (used_ == 0) return;
    std::cout.write(buf_, static_cast<std::streamsize>(used_));
    used_ = 0;
}

// A piece that does not fit behind what the line holds: what is held goes
// first, then the piece, held if it fits the empty line and written at once
// if it is longer than the whole line.
Line& Line::text_spilling(std::string_view s) {
    spill();
    if (s.size() > kCapacity) {
        std::cout.write(s.data(), static_cast<std::streamsize>(s.size()));
        return *this;
    }
    std::memcpy(buf_, s.data(), s.size());
    used_ = s.size();
    return *this;
}

Line& Line::real(double v) {
    if (kCapacity - used_ < kNumberRoom) spill();
    char* at = buf_ + used_;
    used_ += static_cast<std::size_t>(
        std::to_chars(at, at + kNumberRoom, v, std::chars_format::general, 6).ptr - at);
    return *this;
}

void Line::end() {
    if (used_ == kCapacity) spill();
    buf_[used_++] = '\n';
    spill();
    std::cout.flush();
}

}  // namespace trace
