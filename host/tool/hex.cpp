/*
 * Converts bytes to hex text and back using the digit helpers of the wire code. The reader goes
 * through the text once and carries a single half-finished byte between characters.
 */
#include "host/tool/hex.h"

#include "host/wire/hex.h"

namespace tool {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(wire::kHexDigits[bytes[i] >> 4]);
        out.push_back(wire::kHexDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> parse_hex(std::string_view text) {
    std::vector<unsigned char> out;
    // -1 between bytes, otherwise the first digit's value, 0 to 15. "4F" sets it to 4, then pushes
    // 4 << 4 | 15 = 79; "0A 1" ends with 1 still held and is refused.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':' || c == '-' || c == '\n' || c == '\r') {
            if (high >= 0) return std::nullopt;  // a separator inside a byte pair
            continue;
        }
        const int v = wire::hex_value(static_cast<unsigned char>(c));
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace tool
