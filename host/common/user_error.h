// What the user can put right: a bad argument, file, setting, capture,
// database or port. Each room's own error (InputError, ConfigError,
// CaptureError, HistoryError, HttpError, SimError, and the commands' own) is
// one of these; glacio-host's main reports one that reaches it as
// "glacio-host SUBCOMMAND: MESSAGE" on one line and exits with kExitUsage.
#pragma once

#include <stdexcept>

namespace tool {

class UserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tool
