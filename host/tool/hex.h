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

// Bytes of a hex text; blanks, ':' and '-' between byte pairs are allowed.
// nullopt for an odd number of digits or any other character.
std::optional<std::vector<unsigned char>> parse_hex(std::string_view text);

}  // namespace tool
