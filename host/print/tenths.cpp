#include "host/print/tenths.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tool {

char* put_tenths(char* out, double v) {
    const double tenths = std::round(v * 10.0);
    // Below 10^15 tenths the double nearest k / 10 lies within 2^-7 of it,
    // so that printing it to one decimal gives k / 10 again: the digits of
    // k are the text.
    if (!(std::fabs(tenths) < 1e15)) {
        char buf[kTenthsRoom];
        const int n = std::snprintf(buf, sizeof buf, "%.1f", tenths / 10.0);
        const std::size_t len =
            n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                  : sizeof buf - 1;
        std::memcpy(out, buf, len);
        return out + len;
    }
    if (std::signbit(tenths)) *out++ = '-';
    std::uint64_t k = static_cast<std::uint64_t>(std::fabs(tenths));
    char digits[20];
    char* d = digits + sizeof digits;
    *--d = static_cast<char>('0' + k % 10);
    *--d = '.';
    k /= 10;
    do {
        *--d = static_cast<char>('0' + k % 10);
        k /= 10;
    } while (k != 0);
    const std::size_t len = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(out, d, len);
    return out + len;
}

std::string tenths_text(double v) {
    char buf[kTenthsRoom];
    return std::string(buf, put_tenths(buf, v));
}

}  // namespace tool
