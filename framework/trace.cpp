#include "framework/trace.h"

#include <cstdio>
#include <iostream>

namespace trace {

Line& Line::text(std::string_view s) {
    std::cout.write(s.data(), static_cast<std::streamsize>(s.size()));
    return *this;
}

Line& Line::uint(unsigned long long v) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%llu", v);
    return text(std::string_view(buf, static_cast<std::size_t>(n)));
}

Line& Line::sint(long long v) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", v);
    return text(std::string_view(buf, static_cast<std::size_t>(n)));
}

Line& Line::real(double v) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", v);
    return text(std::string_view(buf, static_cast<std::size_t>(n)));
}

void Line::end() {
    std::cout.put('\n');
    std::cout.flush();
}

}  // namespace trace
