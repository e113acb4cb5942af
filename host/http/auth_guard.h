// Wrong passwords and control tokens, counted per peer address: a peer gets
// a few free tries, then each further failure locks it out for twice as long
// as the last (up to a minute), and while it is locked out its credentials
// are not even looked at (429). The log hears of the first failure of a
// peer in full and of the rest in one summary line per peer and period,
// never one line per attempt. Not thread-safe: the server's loop owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tool {

class AuthGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int free_failures = 10;                        // before the first lock-out
        std::chrono::milliseconds first_lockout{1000};  // doubled at each failure after
        std::chrono::milliseconds max_lockout{60000};
        std::chrono::milliseconds summary_every{10000};
        std::chrono::milliseconds forget_after{15 * 60 * 1000};  // a quiet peer starts afresh
        std::size_t peers = 4096;                      // most peers remembered
    };

    AuthGuard() = default;
    explicit AuthGuard(Limits limits) : limits_(limits) {}

    // How long `peer` is still locked out; zero when its credentials may be
    // checked. A locked-out attempt is counted for the summary.
    std::chrono::milliseconds locked(const std::string& peer, Clock::time_point now);

    // A wrong credential from `peer`; true when this one is to be logged in
    // full (the first since the peer was last quiet).
    bool failed(const std::string& peer, Clock::time_point now);

    // Right credentials: the peer starts afresh.
    void succeeded(const std::string& peer);

    // The summary lines due by `now` (all that are pending when `flush`).
    std::vector<std::string> summaries(Clock::time_point now, bool flush = false);

private:
    struct Peer {
        int failures = 0;          // since it was last quiet
        std::chrono::milliseconds lockout{0};
        Clock::time_point locked_until{}, last{};
        Clock::time_point period_start{};
        long unlogged = 0, throttled = 0;  // since the last line about it
        bool logged_first = false;
    };
    Peer& peer(const std::string& address, Clock::time_point now);

    Limits limits_;
    std::map<std::string, Peer> peers_;
};

}  // namespace tool
