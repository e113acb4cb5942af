// Diagnostic lines on standard output.
//
// The plugin's only log is a handful of plain lines on std::cout. Numbers are
// formatted here with std::to_chars instead of by the stream or printf, so a
// line reads the same whatever format flags, width, precision or locale the
// host has left set on std::cout, and whatever C locale the host process has
// chosen (a decimal comma included); nothing here allocates.
#pragma once

#include <string_view>

namespace trace {

class Line {
public:
    Line& text(std::string_view s);
    Line& uint(unsigned long long v);
    Line& sint(long long v);
    // General form with 6 significant digits, as "%g" writes it in the C
    // locale: 35.5, 40, 1e-05.
    Line& real(double v);
    // Ends the line and flushes standard output.
    void end();
};

inline Line line() { return Line{}; }

}  // namespace trace
