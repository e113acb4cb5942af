// Hex digits as the host's tools and the wire framing write and read them:
// upper-case out, either case in.
#pragma once

#include <string>

namespace wire {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit, or -1 for any other character.
constexpr int hex_value(unsigned char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// The low byte of v as two upper-case hex digits ("0A").
inline std::string hex_byte(unsigned v) {
    return {kHexDigits[(v >> 4) & 0xF], kHexDigits[v & 0xF]};
}

}  // namespace wire
