#include "host/common/signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace tool {

namespace {

// Set from signal handlers and read from every line's thread.
std::atomic<int> g_stops{0};
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_reload{0};
static_assert(std::atomic<int>::is_always_lock_free, "a lock-free atomic is safe in a handler");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[sizeof kSignals / sizeof kSignals[0]];
struct sigaction g_old_pipe;

void on_stop(int sig) {
    if (g_stops > 0) _exit(128 + sig);
    g_stop_signal = sig;
    g_stops = 1;
}

void on_reload(int) { g_reload = 1; }

}  // namespace

StopSignals::StopSignals(bool reload_on_hangup) {
    g_stops = 0;
    g_stop_signal = 0;
    g_reload = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    struct sigaction reload = sa;
    reload.sa_handler = on_reload;
    // No SA_RESTART: a signal ends the poll() or sleep it arrives in.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], kSignals[i] == SIGHUP && reload_on_hangup ? &reload : &sa,
                  &g_old[i]);
    // A reader that went away shows as EPIPE on the write, which the
    // printers turn into the end of the run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &g_old_pipe);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_old[i], nullptr);
    sigaction(SIGPIPE, &g_old_pipe, nullptr);
}

bool stop_requested() { return g_stops != 0; }

int stop_signal() { return g_stop_signal; }

void request_stop() { g_stops = 1; }

bool reload_requested() { return g_reload != 0; }

void request_reload() { g_reload = 1; }

bool take_reload() { return g_reload.exchange(0) != 0; }

bool pause_unless_stopped(long long ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_requested() && !reload_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace tool
