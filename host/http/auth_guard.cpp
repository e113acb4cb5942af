#include "host/http/auth_guard.h"

#include <algorithm>

namespace tool {

AuthGuard::Peer& AuthGuard::peer(const std::string& address, Clock::time_point now) {
    auto it = peers_.find(address);
    if (it != peers_.end() && now - it->second.last > limits_.forget_after &&
        it->second.unlogged == 0 && it->second.throttled == 0)
        peers_.erase(it), it = peers_.end();
    if (it == peers_.end()) {
        if (peers_.size() >= limits_.peers) {
            // Room for the newcomer: the peer heard from least recently goes.
            auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            });
            peers_.erase(oldest);
        }
        it = peers_.emplace(address, Peer{}).first;
        it->second.period_start = now;
    }
    it->second.last = now;
    return it->second;
}

std::chrono::milliseconds AuthGuard::locked(const std::string& address, Clock::time_point now) {
    const auto it = peers_.find(address);
    if (it == peers_.end() || now >= it->second.locked_until) return std::chrono::milliseconds(0);
    ++it->second.throttled;
    it->second.last = now;
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.locked_until - now);
}

bool AuthGuard::failed(const std::string& address, Clock::time_point now) {
    Peer& p = peer(address, now);
    ++p.failures;
    if (p.failures > limits_.free_failures) {
        p.lockout = p.lockout.count() == 0 ? limits_.first_lockout : std::min(p.lockout * 2, limits_.max_lockout);
        p.locked_until = now + p.lockout;
    }
    if (!p.logged_first) {
        p.logged_first = true;
        p.period_start = now;
        return true;
    }
    ++p.unlogged;
    return false;
}

void AuthGuard::succeeded(const std::string& address) {
    const auto it = peers_.find(address);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    p.failures = 0;
    p.lockout = std::chrono::milliseconds(0);
    p.locked_until = {};
}

std::vector<std::string> AuthGuard::summaries(Clock::time_point now, bool flush) {
    std::vector<std::string> lines;
    for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        if ((p.unlogged > 0 || p.throttled > 0) && (flush || now - p.period_start >= limits_.summary_every)) {
            const long secs = std::max<long>(
                1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - p.period_start).count()));
            std::string line = "credentials from " + it->first + ": " + std::to_string(p.unlogged) +
                               " more refused and " + std::to_string(p.throttled) +
                               " throttled (429) in the last " + std::to_string(secs) + " s";
            if (now < p.locked_until)
                line += ", locked out for " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(p.locked_until - now).count()) +
                        " s more";
            lines.push_back(line);
            p.unlogged = p.throttled = 0;
            p.period_start = now;
        } else if (p.unlogged == 0 && p.throttled == 0 && now - p.last > limits_.forget_after) {
            it = peers_.erase(it);
            continue;
        } else if (p.unlogged == 0 && p.throttled == 0 && now - p.period_start >= limits_.summary_every &&
                   now >= p.locked_until) {
            // A quiet period: the next failure is worth a line of its own again.
            p.logged_first = false;
        }
        ++it;
    }
    return lines;
}

}  // namespace tool
