// Stopping glacio-host run: the first Ctrl-C, SIGTERM or SIGHUP ends the run
// after the current request, with its summary; a second one ends the
// process at once. Every wait of the run looks at stop_requested() at least
// every 100 ms and a signal cuts a wait in progress short.
#pragma once

namespace tool {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

bool stop_requested();

// Asks for a stop as a first signal would: for a part of the run that
// cannot go on (an output that failed in one line's thread).
void request_stop();

// Sleeps `ms` milliseconds unless a stop is asked for; false if it was.
bool pause_unless_stopped(long long ms);

}  // namespace tool
