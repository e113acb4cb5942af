// The exit statuses of glacio-host and glacio-sim, one table for both
// programs, their --help and their documentation.
#pragma once

namespace wire {

enum ExitStatus : int {
    // At least one round published, the run did not end stale or with the
    // line lost, and every control command was carried out. glacio-sim: it
    // served until it was stopped or its input ended.
    kExitOk = 0,
    // Nothing published, or the run ended with the unit stale or the line
    // lost. glacio-sim: the line failed while it served.
    kExitNoData = 1,
    // Bad arguments, files, plugin or port (glacio-host: a port that can
    // never work; glacio-sim: any port it cannot open, one in use included).
    kExitUsage = 2,
    // A control command the unit refused, or one never answered.
    kExitControl = 3,
    // glacio-host run stopped by SIGTERM (a service manager's stop) while a
    // unit was stale, a line down, nothing published yet or a control not
    // carried out: 1 or 3 by the rows above. A service lists it as a
    // success (SuccessExitStatus=), so a stop is never taken for a failure
    // while a run that fails by itself still is.
    kExitStopped = 4,
    // An internal failure: out of memory, a resource the system would not
    // give, a fault of the tool's own; not a mistake in what was asked, so
    // a service manager restarts on it (EX_SOFTWARE of sysexits.h).
    kExitInternal = 70,
    // Standard output was closed by its reader (as a shell reports SIGPIPE).
    kExitClosedOutput = 141,
};

// The table as --help shows it.
constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    at least one round published, the run did not end stale or with the line\n"
    "       lost, and every control command was carried out\n"
    "  1    nothing published, or the run ended with the unit stale or the line lost\n"
    "  2    bad arguments, files or plugin, or a port that can never work (not a\n"
    "       character device, not a serial line, a speed it refuses); a port missing\n"
    "       or in use at start is waited for\n"
    "  3    a control command refused by the unit, or never answered\n"
    "  4    stopped by SIGTERM (systemctl stop, kill) when 1 or 3 would be the status;\n"
    "       stopped by SIGTERM otherwise, 0 (Ctrl-C and SIGINT keep 0, 1 and 3)\n"
    "  70   an internal failure (out of memory, a resource the system would not\n"
    "       give): not a mistake in what was asked\n"
    "  141  standard output closed by its reader\n";

// glacio-sim's rows of the same table.
constexpr const char* kExitStatusSimHelp =
    "Exit status:\n"
    "  0    served until stopped, or until its input ended with --until-eof\n"
    "  1    the line failed while it served, or no pseudo-terminal could be made\n"
    "  2    bad arguments, scenario or port (a port in use included)\n"
    "  70   an internal failure (out of memory, a resource the system would not\n"
    "       give): not a mistake in what was asked\n"
    "  141  standard output closed by its reader\n";

}  // namespace wire
