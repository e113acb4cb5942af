// Wrong passwords and control tokens, counted per peer: a peer gets a few
// free tries, then each further failure locks it out for twice as long as
// the last (up to a minute), and while it is locked out its credentials are
// not even looked at (429). A peer is an IPv4 address, or an IPv6 /64 (what
// one client is given to pick addresses from). The log hears of the first
// failure of a peer in full and of the rest in one summary line per peer
// and period, never one line per attempt; and of a few peers only in each
// period, the rest summed in one line. Not thread-safe: the server's loop
// owns it.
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
        // Most peers remembered. When all are taken, one that has not used
        // its free tries makes room for a newcomer; when every one has, the
        // newcomers share one count and one lock-out: a flood from many
        // addresses buys no peer fresh tries.
        std::size_t peers = 4096;
        std::size_t lines = 10;  // lines about single peers in a period; the rest are summed
    };

    AuthGuard() = default;
    explicit AuthGuard(Limits limits) : limits_(limits) {}

    // How long `address` is still locked out; zero when its credentials may
    // be checked. A locked-out attempt is counted for the summary.
    std::chrono::milliseconds locked(const std::string& address, Clock::time_point now);

    // A wrong credential from `address`; true when this one is to be logged
    // in full (the first since its peer was last quiet, while the period's
    // lines last).
    bool failed(const std::string& address, Clock::time_point now);

    // Right credentials: the peer starts afresh.
    void succeeded(const std::string& address);

    // The summary lines due by `now` (all that are pending when `flush`).
    std::vector<std::string> summaries(Clock::time_point now, bool flush = false);

    // The peer an address counts under: an IPv4 address as it is (also one
    // written as IPv6, ::ffff:a.b.c.d), an IPv6 address as its /64.
    static std::string peer_of(const std::string& address);

private:
    struct Peer {
        int failures = 0;          // since it was last quiet
        std::chrono::milliseconds lockout{0};
        Clock::time_point locked_until{}, last{};
        Clock::time_point period_start{};
        long unlogged = 0, throttled = 0;  // since the last line about it
        bool logged_first = false;
    };
    // The peer of `address`, made if need be: its own, or the newcomers'
    // shared one when there is no room.
    Peer& peer(const std::string& address, Clock::time_point now);
    bool has_room();
    // Whether a line about a single peer may still be written this period.
    bool take_line(Clock::time_point now);
    std::string line_about(const std::string& name, Peer& p, Clock::time_point now) const;
    // Counts `p`'s untold failures into the summed line.
    void sum(const Peer& p);

    Limits limits_;
    std::map<std::string, Peer> peers_;
    Peer newcomers_;  // those that found no room
    Clock::time_point lines_start_{};
    std::size_t lines_taken_ = 0;
    // What no line of its own told, since the summed line was last
    // written (at summed_said_); from summed_start_ on.
    long summed_peers_ = 0, summed_unlogged_ = 0, summed_throttled_ = 0;
    Clock::time_point summed_start_{}, summed_said_{};
};

}  // namespace tool
