#include "host/http/connections.h"

#include "host/common/std_streams.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>

namespace tool {

namespace {

constexpr std::chrono::milliseconds kGiveWayAfter{100};

}  // namespace

std::string address_text(const sockaddr* a, bool with_port) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    // Copied out: the library's sockaddr need not be aligned for its family.
    if (a != nullptr && a->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, a, sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
    } else if (a != nullptr && a->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, a, sizeof in);
        ::inet_ntop(AF_INET6, &in.sin6_addr, host, sizeof host);
        port = ntohs(in.sin6_port);
    }
    return with_port ? std::string(host) + ":" + std::to_string(port) : std::string(host);
}

bool Connections::admit(const std::string& address) {
    const HttpLimits& lim = limits_;
    std::size_t live = 0, from_peer = 0;
    for (const auto& e : conns_) {
        if (e.second->closing) continue;
        ++live;
        if (e.second->address == address) ++from_peer;
    }
    // At its own limit a peer's idle kept-alive connections, then those
    // short of a whole request after kGiveWayAfter, make room for its
    // newcomer, as at the limit in all: a scraper beside its own held
    // connections is still served.
    const auto slow = Clock::now() - kGiveWayAfter;
    const auto stalled = [slow](const Conn& c) {
        return (c.phase == Phase::Fresh || c.phase == Phase::Head) && c.since < slow;
    };
    if (from_peer >= lim.per_peer) {
        Conn* room = oldest_in(
            [&](const Conn& c) { return c.address == address && c.phase == Phase::Idle; });
        if (room == nullptr)
            room = oldest_in([&](const Conn& c) { return c.address == address && stalled(c); });
        if (room == nullptr) {
            ++refused_peer_;
            return false;
        }
        close_conn(*room);
        ++evicted_;
        --live;
    }
    // Near the limit the longest idle kept-alive connections make room:
    // their clients lose nothing but a reconnect.
    while (live + lim.spare >= lim.connections) {
        Conn* oldest = oldest_in([](const Conn& c) { return c.phase == Phase::Idle; });
        if (oldest == nullptr) break;
        close_conn(*oldest);
        ++evicted_;
        --live;
    }
    // At the limit, the longest one still short of a whole request gives
    // way to the newcomer, once it has had kGiveWayAfter to send one (a
    // client that means to be served has sent it by then): a flood of
    // connections that send nothing delays no scrape for longer.
    if (live >= lim.connections) {
        if (Conn* oldest = oldest_in(stalled)) {
            close_conn(*oldest);
            ++evicted_;
            --live;
        }
    }
    if (live >= lim.connections) {
        ++refused_full_;
        return false;
    }
    return true;
}

template <class Pred>
Conn* Connections::oldest_in(Pred pred) {
    Conn* oldest = nullptr;
    for (auto& e : conns_)
        if (!e.second->closing && pred(*e.second) &&
            (oldest == nullptr || e.second->since < oldest->since))
            oldest = e.second.get();
    return oldest;
}

void Connections::opened(MHD_Connection* mhd, void** socket_context) {
    auto c = std::make_unique<Conn>();
    c->mhd = mhd;
    if (const MHD_ConnectionInfo* i =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD))
        c->fd = i->connect_fd;
    if (const MHD_ConnectionInfo* i =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        c->address = address_text(i->client_addr, false);
        c->peer = address_text(i->client_addr, true);
    }
    // An answer goes out at once, not after the client's next ACK.
    const int yes = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c->since = Clock::now();
    *socket_context = c.get();
    conns_[mhd] = std::move(c);
}

void Connections::closed(MHD_Connection* mhd, void** socket_context) {
    conns_.erase(mhd);
    *socket_context = nullptr;
}

Conn* Connections::of(MHD_Connection* mhd) {
    const MHD_ConnectionInfo* i = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return i != nullptr ? static_cast<Conn*>(i->socket_context) : nullptr;
}

void Connections::enforce_deadlines(Clock::time_point now) {
    for (auto& entry : conns_) {
        Conn& c = *entry.second;
        if (c.closing) continue;
        const bool receiving =
            c.phase == Phase::Fresh || c.phase == Phase::Head || c.phase == Phase::Body;
        if (receiving && now - c.since > limits_.request_deadline) {
            close_conn(c);
            ++cut_off_;
        }
    }
}

// A client's last handshake message is acknowledged at once. Otherwise
// the kernel holds the acknowledgement back (up to 40 ms, as the server
// has nothing to send yet), and a client with Nagle's algorithm on (most
// do) holds its request back until it comes: each HTTPS connection's
// first answer came about 41 ms late.
void Connections::ack_handshakes() {
    const int yes = 1;
    for (const auto& entry : conns_) {
        const Conn& c = *entry.second;
        if (c.phase == Phase::Fresh && !c.closing)
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
    }
}

// Ends a connection from outside the library: it sees the socket shut
// and closes it on its next turn, in this same thread.
void Connections::close_conn(Conn& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.closing = true;
}

bool Connections::answering() const {
    for (const auto& c : conns_)
        if (c.second->phase == Phase::Answering && !c.second->closing) return true;
    return false;
}

void Connections::log_summary(Clock::time_point now, bool flush) {
    if (cut_off_ + refused_peer_ + refused_full_ + evicted_ == 0) return;
    if (!flush && now < next_summary_) return;
    run_note("connections in the last minute: " + std::to_string(cut_off_) +
             " cut off with no whole request within " +
             std::to_string(limits_.request_deadline.count()) + " ms, " +
             std::to_string(refused_peer_) + " refused over " + std::to_string(limits_.per_peer) +
             " from one peer, " + std::to_string(refused_full_) + " refused over " +
             std::to_string(limits_.connections) + " in all, " + std::to_string(evicted_) +
             " idle or slow ones closed to make room");
    cut_off_ = refused_peer_ = refused_full_ = evicted_ = 0;
    next_summary_ = now + std::chrono::minutes(1);
}

}  // namespace tool
