// glacio-host run: polls a unit over a serial line the way the controller
// does, and prints what the device published.
#pragma once

#include "host/options/options.h"

namespace tool {

// Runs the session and returns the exit status (host/common/exit_status.h),
// after a one-line error on standard error for anything unusable.
int run_session(const RunOptions& options);

}  // namespace tool
