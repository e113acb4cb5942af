/*
 * Splits the text at its commas and returns the addresses in the order given, stopping with an
 * InputError at the first item that is unusable or repeated.
 */
#include "host/input/address_list.h"

#include <cerrno>
#include <cstdlib>

namespace input {

std::vector<int> parse_address_list(const std::string& text, const std::string& option) {
    std::vector<int> addresses;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        errno = 0;
        char* end = nullptr;
        const long a = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
        // The empty test must come first: strtol was skipped then, and `end` is still null.
        if (item.empty() || errno != 0 || *end != '\0' || a < 1 || a > 254)
            throw InputError(option + ": \"" + item + "\" is not a unit address from 1 to 254");
        for (int seen : addresses)
            if (seen == a) throw InputError(option + ": " + item + " is given twice");
        addresses.push_back(static_cast<int>(a));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return addresses;
}

}  // namespace input
