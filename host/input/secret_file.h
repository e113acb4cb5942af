// A secret handed over in a file of its own (a bearer token, a broker's
// password): only its owner may read it, it is one line, read once, and its
// text is never part of a message.
#pragma once

#include "host/input/bounded_input.h"

#include <cstddef>
#include <string>

namespace input {

constexpr std::size_t kMaxSecretFile = 4096;

// The secret in `path`, the line ending after it dropped. `option` names
// the option that gave the file in messages ("--control-token-file").
// Throws InputError "<option> <path>: <why>" when the file is readable or
// writable by group or others, belongs to anyone but the user the run runs
// as or root, is not a regular file (a FIFO is refused, not
// waited on), larger than kMaxSecretFile, empty, or holds anything but
// printable ASCII without spaces.
std::string read_secret_file(const std::string& path, const std::string& option);

}  // namespace input
