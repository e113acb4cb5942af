// Who may hold a connection to the server, and for how long: the limits in
// all and per peer, who gives way when connections run short, the request
// deadline, and the summary line of what the limits refused. All on the
// serving loop's thread.
#pragma once

#include "host/http/server.h"

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

struct MHD_Connection;

namespace tool {

using Clock = std::chrono::steady_clock;

// Where a connection stands, for its deadlines and for who goes first when
// connections run short.
enum class Phase {
    Fresh,      // accepted, no request line yet (a TLS handshake counts here)
    Head,       // request line received, headers not yet complete
    Body,       // headers complete, body and answer to come
    Answering,  // answer queued, or waiting (suspended) for one
    Idle,       // kept alive after an answer, no request line yet
};

struct Conn {
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    std::string address;  // the peer's address, what the limits count
    std::string peer;     // address and port, for log lines
    Phase phase = Phase::Fresh;
    Clock::time_point since{};
    bool closing = false;
};

// The peer's address, with its port or without.
std::string address_text(const sockaddr* a, bool with_port);

class Connections {
public:
    explicit Connections(const HttpLimits& limits) : limits_(limits) {}

    // Whether a newcomer from `address` is served; others make room for it
    // where they may.
    bool admit(const std::string& address);
    // The library's notifications of a connection's start and end.
    void opened(MHD_Connection* mhd, void** socket_context);
    void closed(MHD_Connection* mhd, void** socket_context);
    // The connection's own, or null when the library has none.
    static Conn* of(MHD_Connection* mhd);

    void enforce_deadlines(Clock::time_point now);
    void ack_handshakes();
    // Whether an answer is still to go out on a connection left open.
    bool answering() const;
    // What the limits refused and cut off since the last summary, once a
    // minute at most, or now with `flush`.
    void log_summary(Clock::time_point now, bool flush);

private:
    template <class Pred>
    Conn* oldest_in(Pred pred);
    static void close_conn(Conn& c);

    HttpLimits limits_;
    std::map<MHD_Connection*, std::unique_ptr<Conn>> conns_;
    long cut_off_ = 0, refused_peer_ = 0, refused_full_ = 0, evicted_ = 0;
    Clock::time_point next_summary_{};
};

}  // namespace tool
