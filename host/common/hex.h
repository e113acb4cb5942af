// Hex text for the host tools: upper-case output, lenient input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// "0A1B..." for the bytes, upper-case, no separators.
std::string to_hex(const unsigned char* bytes, std::size_t size);
inline std::string to_hex(const std::vector<unsigned char>& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// What is wrong with a text that is not hex text, and in words, without
// repeating the text.
struct HexError {
    enum Kind {
        OddDigits,  // "odd number of hex digits (161)"
        NotADigit,  // "'z' at position 3 is not a hex digit"
        SplitByte,  // "a separator at position 2 splits a byte"
    };
    Kind kind = NotADigit;
    std::string why;
};

// Bytes of a hex text: digits of either case in pairs, with blanks, line
// breaks, ':' and '-' allowed between pairs, and "0x" (or "0X") allowed at
// the start of a group of digits ("0x0A 0x1B", "0x0A1B"). nullopt for
// anything else; `error` then says what.
std::optional<std::vector<unsigned char>> parse_hex(std::string_view text, HexError& error);
std::optional<std::vector<unsigned char>> parse_hex(std::string_view text);

// True for a text made only of what parse_hex() takes and holding at least
// one hex digit: how a file of hex text is told from a binary one.
bool looks_like_hex_text(std::string_view text);

}  // namespace tool
