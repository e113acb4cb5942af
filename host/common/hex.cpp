#include "host/common/hex.h"

#include "host/wire/hex.h"

namespace tool {

namespace {

bool separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == '\n' || c == '\r';
}

// A character as a message shows it: 'z', or its code when not printable.
std::string shown(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
    return "byte 0x" + wire::hex_byte(u);
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(wire::kHexDigits[bytes[i] >> 4]);
        out.push_back(wire::kHexDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> parse_hex(std::string_view text, HexError& error) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    std::size_t digits = 0;
    int high = -1;
    bool group_start = true;
    std::size_t split_at = 0;  // a separator after half a byte; an error if digits follow
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (separator(c)) {
            if (high >= 0 && split_at == 0) split_at = i + 1;
            group_start = true;
            continue;
        }
        if (split_at != 0) {
            error = {HexError::SplitByte,
                     "a separator at position " + std::to_string(split_at) + " splits a byte"};
            return std::nullopt;
        }
        if (group_start && c == '0' && i + 2 < text.size() && (text[i + 1] | 0x20) == 'x' &&
            wire::hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
            ++i;  // "0x": the digits follow
            group_start = false;
            continue;
        }
        group_start = false;
        const int v = wire::hex_value(static_cast<unsigned char>(c));
        if (v < 0) {
            error = {HexError::NotADigit,
                     shown(c) + " at position " + std::to_string(i + 1) + " is not a hex digit"};
            return std::nullopt;
        }
        ++digits;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        error = {HexError::OddDigits, "odd number of hex digits (" + std::to_string(digits) + ")"};
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<unsigned char>> parse_hex(std::string_view text) {
    HexError error;
    return parse_hex(text, error);
}

bool looks_like_hex_text(std::string_view text) {
    bool digit = false;
    for (char c : text) {
        if (wire::hex_value(static_cast<unsigned char>(c)) >= 0)
            digit = true;
        else if (!separator(c) && c != 'x' && c != 'X')
            return false;
    }
    return digit;
}

}  // namespace tool
