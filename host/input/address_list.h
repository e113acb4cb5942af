// Unit addresses as a user gives them: "1,2,5".
#pragma once

#include "host/input/bounded_input.h"

#include <string>
#include <vector>

namespace input {

// Each address a whole number from 1 to 254, none twice. Throws InputError
// naming `option` ("--address") and the item that is wrong.
std::vector<int> parse_address_list(const std::string& text, const std::string& option);

}  // namespace input
