// Stopping and reloading glacio-host run. The first Ctrl-C or SIGTERM ends
// the run after the current request, with its summary; a second one ends
// the process at once. SIGHUP (with reloads on) asks for a reload: the poll
// loops return between rounds so that the run's thread can change the run,
// and start again. Every wait of the run looks at stop_requested() and
// reload_requested() at least every 100 ms, and a signal cuts a wait in
// progress short.
#pragma once

namespace tool {

class StopSignals {
public:
    // `reload_on_hangup`: SIGHUP asks for a reload; otherwise it stops the
    // run as SIGTERM does.
    explicit StopSignals(bool reload_on_hangup = false);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

bool stop_requested();
// The signal that asked for the stop (SIGINT, SIGTERM, SIGHUP); 0 when none
// did, or the run asked for it itself (request_stop()).
int stop_signal();

// Asks for a stop as a first signal would: for a part of the run that
// cannot go on (an output that failed in one line's thread).
void request_stop();

// A reload was asked for and not taken yet.
bool reload_requested();
// Asks for a reload as SIGHUP does, from any thread.
void request_reload();
// Takes the reload asked for: true if one was.
bool take_reload();

// Sleeps `ms` milliseconds unless a stop or a reload is asked for; false if
// one was.
bool pause_unless_stopped(long long ms);

}  // namespace tool
