// Diagnostic lines on standard output.
//
// The plugin's only log is a handful of plain lines on std::cout. A line
// reads the same whatever format flags, width, precision or locale the host
// has left set on std::cout, and whatever C locale the host process or the
// calling thread has chosen (a decimal comma included): integers are written
// by std::to_chars, reals by the C library under the C locale.
//
// A line is gathered in the object and reaches std::cout when it ends, in one
// write followed by a flush, so it stays whole and in order with whatever else
// the process writes to std::cout or stdout, from this thread or another. The
// round end writes a short line every round, so a line that fits the object
// is gathered there; a longer one (the settings trace carries the host's keys)
// moves to the heap.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace trace {

class Line {
public:
    Line() noexcept {}  // the buffer is left unset: only its first used_ bytes are read
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& text(std::string_view s) {
        if (long_.empty() && s.size() <= kCapacity - used_) {
            std::memcpy(buf_ + used_, s.data(), s.size());
            used_ += s.size();
            return *this;
        }
        return text_long(s);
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
    static constexpr std::size_t kNumberRoom = 32;  // no number written here is longer

    template <typename Int>
    Line& integer(Int v) {
        char digits[kNumberRoom];
        const char* last = std::to_chars(digits, digits + sizeof digits, v).ptr;
        return text(std::string_view(digits, static_cast<std::size_t>(last - digits)));
    }
    Line& text_long(std::string_view s);  // the line no longer fits the object

    char buf_[kCapacity];
    std::size_t used_ = 0;
    std::string long_;  // the whole line so far, once it outgrew buf_
};

inline Line line() { return Line(); }

// `v` as "%.6g" writes it in the C locale, into `out` of `size` bytes with
// a terminating NUL; the number of characters, or 0 when none could be
// written. Whatever locale the process or the thread has set.
std::size_t format_real(double v, char* out, std::size_t size) noexcept;

}  // namespace trace
