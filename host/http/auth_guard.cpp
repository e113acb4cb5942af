#include "host/http/auth_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tool {

std::string AuthGuard::peer_of(const std::string& address) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
    char text[INET6_ADDRSTRLEN] = "";
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4{};
        std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    std::memset(a.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

// A peer that has not used up its free tries makes room, the one with the
// fewest failures first and of those the one heard from least recently;
// what it had not been told of yet goes into the summed line.
bool AuthGuard::has_room() {
    if (peers_.size() < limits_.peers) return true;
    auto room = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const Peer& p = it->second;
        if (p.failures > limits_.free_failures) continue;
        if (room == peers_.end() || p.failures < room->second.failures ||
            (p.failures == room->second.failures && p.last < room->second.last))
            room = it;
    }
    if (room == peers_.end()) return false;
    if (room->second.unlogged > 0 || room->second.throttled > 0) sum(room->second);
    peers_.erase(room);
    return true;
}

AuthGuard::Peer& AuthGuard::peer(const std::string& address, Clock::time_point now) {
    const std::string key = peer_of(address);
    auto it = peers_.find(key);
    if (it != peers_.end() && now - it->second.last > limits_.forget_after &&
        it->second.unlogged == 0 && it->second.throttled == 0)
        peers_.erase(it), it = peers_.end();
    if (it == peers_.end()) {
        if (!has_room()) {
            newcomers_.last = now;
            return newcomers_;
        }
        it = peers_.emplace(key, Peer{}).first;
        it->second.period_start = now;
    }
    it->second.last = now;
    return it->second;
}

std::chrono::milliseconds AuthGuard::locked(const std::string& address, Clock::time_point now) {
    const auto it = peers_.find(peer_of(address));
    Peer* p = it != peers_.end()               ? &it->second
              : peers_.size() >= limits_.peers ? &newcomers_
                                               : nullptr;
    if (p == nullptr || now >= p->locked_until) return std::chrono::milliseconds(0);
    ++p->throttled;
    p->last = now;
    return std::chrono::ceil<std::chrono::milliseconds>(p->locked_until - now);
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
        if (take_line(now)) return true;
    }
    ++p.unlogged;
    return false;
}

void AuthGuard::succeeded(const std::string& address) {
    const auto it = peers_.find(peer_of(address));
    if (it == peers_.end()) return;
    Peer& p = it->second;
    p.failures = 0;
    p.lockout = std::chrono::milliseconds(0);
    p.locked_until = {};
}

void AuthGuard::sum(const Peer& p) {
    if (summed_peers_ == 0 || p.period_start < summed_start_) summed_start_ = p.period_start;
    ++summed_peers_;
    summed_unlogged_ += p.unlogged;
    summed_throttled_ += p.throttled;
}

bool AuthGuard::take_line(Clock::time_point now) {
    if (now - lines_start_ >= limits_.summary_every) {
        lines_start_ = now;
        lines_taken_ = 0;
    }
    if (lines_taken_ >= limits_.lines) return false;
    ++lines_taken_;
    return true;
}

namespace {

long seconds_since(AuthGuard::Clock::time_point start, AuthGuard::Clock::time_point now) {
    return std::max<long>(
        1,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
}

std::string counts(long unlogged, long throttled) {
    return std::to_string(unlogged) + " more refused and " + std::to_string(throttled) +
           " throttled (429)";
}

}  // namespace

std::string AuthGuard::line_about(const std::string& name, Peer& p, Clock::time_point now) const {
    std::string line = "credentials from " + name + ": " + counts(p.unlogged, p.throttled) +
                       " in the last " + std::to_string(seconds_since(p.period_start, now)) + " s";
    if (now < p.locked_until)
        line +=
            ", locked out for " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(p.locked_until - now).count()) +
            " s more";
    return line;
}

std::vector<std::string> AuthGuard::summaries(Clock::time_point now, bool flush) {
    std::vector<std::string> lines;
    // A peer's line when one is due, or its counts into the summed line
    // when the period's lines are spent; false when nothing was due.
    const auto tell = [&](const std::string& name, Peer& p) {
        if ((p.unlogged == 0 && p.throttled == 0) ||
            (!flush && now - p.period_start < limits_.summary_every))
            return false;
        if (take_line(now))
            lines.push_back(line_about(name, p, now));
        else
            sum(p);
        p.unlogged = p.throttled = 0;
        p.period_start = now;
        return true;
    };
    // A quiet period: the next failure is worth a line of its own again.
    const auto quiet = [&](Peer& p) {
        if (p.unlogged == 0 && p.throttled == 0 && now - p.period_start >= limits_.summary_every &&
            now >= p.locked_until)
            p.logged_first = false;
    };
    for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        if (!tell(it->first, p)) {
            if (p.unlogged == 0 && p.throttled == 0 && now - p.last > limits_.forget_after) {
                it = peers_.erase(it);
                continue;
            }
            quiet(p);
        }
        ++it;
    }
    if (!tell("addresses beyond the " + std::to_string(limits_.peers) + " remembered", newcomers_))
        quiet(newcomers_);
    if (summed_peers_ > 0 && (flush || now - summed_said_ >= limits_.summary_every)) {
        lines.push_back("credentials from " + std::to_string(summed_peers_) +
                        " more peers: " + counts(summed_unlogged_, summed_throttled_) +
                        " in the last " + std::to_string(seconds_since(summed_start_, now)) + " s");
        summed_peers_ = summed_unlogged_ = summed_throttled_ = 0;
        summed_said_ = now;
    }
    return lines;
}

}  // namespace tool
