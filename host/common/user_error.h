// What the user can put right: a bad argument, file, setting, capture,
// database or port. Each room's own error (InputError, ConfigError,
// CaptureError, HistoryError, HttpError, SimError, and the commands' own) is
// one of these, and a command reports one with report_user_error(): one line
// under the command's name, exit status kExitUsage.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tool {

class UserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "PROGRAM: MESSAGE" on standard error, on one line, after what standard
// output already holds; returns kExitUsage.
int report_user_error(const UserError& e, const std::string& program);
// The same for a refusal the command words itself.
int report_user_error(const std::string& message, const std::string& program);

// "PROGRAM: internal failure: WHAT" for any other exception that ends a
// command (std::bad_alloc, ...); returns kExitInternal.
int report_internal_failure(const std::exception& e, const std::string& program);

}  // namespace tool
