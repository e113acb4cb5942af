// Diagnostic lines on standard output.
//
// The plugin's only log is a handful of plain lines on std::cout. Numbers are
// formatted here with std::to_chars instead of by the stream or printf, so a
// line reads the same whatever format flags, width, precision or locale the
// host has left set on std::cout, and whatever C locale the host process has
// chosen (a decimal comma included); nothing here allocates.
//
// A line is gathered in the object and reaches std::cout when it ends, in one
// write followed by a flush (a line longer than the object holds goes out in
// pieces, the last with the flush). It stays in order with whatever else the
// process writes to std::cout or stdout. The round end writes a line every
// round, so the common case, a piece that fits, is inline.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace trace {

class Line {
public:
    Line() noexcept {}  // the buffer is left unset: only its first used_ bytes are read
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& text(std::string_view s) {
        if (s.size() > kCapacity - used_) return text_spilling(s);
        std::memcpy(buf_ + used_, s.data(), s.size());
        used_ += s.size();
        return *this;
    }
    Line& uint(unsigned long long v) { return integer(v); }
    Line& sint(long long v) { return integer(v); }
    // General form with 6 significant digits, as "%g" writes it in the C
    // locale: 35.5, 40, 1e-05.
    Line& real(double v);
    // Ends the line, writes it and flushes standard output.
    void end();

private:
    static constexpr std::size_t kCapacity = 120;
    static constexpr std::size_t kNumberRoom = 32;  // to_chars writes no number here longer

    template <typename Int>
    Line& integer(Int v) {
        if (kCapacity - used_ < kNumberRoom) spill();
        char* at = buf_ + used_;
        used_ += static_cast<std::size_t>(std::to_chars(at, at + kNumberRoom, v).ptr - at);
        return *this;
    }
    Line& text_spilling(std::string_view s);
    void spill();  // writes what the line holds so far

    char buf_[kCapacity];
    std::size_t used_ = 0;
};

inline Line line() { return Line(); }

}  // namespace trace
