#include "framework/trace.h"

#include <charconv>
#include <iostream>

namespace trace {

namespace {

// Writes what std::to_chars made of a number. Its buffers below are large
// enough for every value, so it cannot fail.
template <typename... Format>
Line& number(Line& line, Format... format) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, format...);
    return line.text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

Line& Line::text(std::string_view s) {
    std::cout.write(s.data(), static_cast<std::streamsize>(s.size()));
    return *this;
}

Line& Line::uint(unsigned long long v) { return number(*this, v); }

Line& Line::sint(long long v) { return number(*this, v); }

Line& Line::real(double v) { return number(*this, v, std::chars_format::general, 6); }

void Line::end() {
    std::cout.put('\n');
    std::cout.flush();
}

}  // namespace trace
