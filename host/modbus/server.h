// run --modbus: the Modbus TCP server on a thread of its own. It answers
// every request from the sink's last snapshot and never waits on a line;
// a write is handed to the unit's inbox and answered once it is taken.
// Bounded: at most `max_clients` connections (a new one closes the one
// idle longest), a request begun must be whole within the request
// deadline, a client silent for the idle time is closed, keep-alive probes
// find peers that went away, and what a client does not read is bounded.
#pragma once

#include "host/common/listen.h"
#include "host/modbus/protocol.h"
#include "host/modbus/service.h"
#include "host/modbus/sink.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tool::modbus {

struct ServerLimits {
    unsigned max_clients = 32;
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds request{5000};  // from a request's first byte to its last
    std::size_t max_unread = 16384;           // answers a client has not read
    // A client that asked within this is not closed for a newcomer.
    std::chrono::milliseconds spared{1000};
    // The clock the limits are kept by; null for the steady clock (a test
    // moves one of its own).
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the server has done, for a look from any thread.
struct ServerCounts {
    std::uint64_t requests = 0;                               // answered, exceptions included
    std::array<std::uint64_t, kExceptionCount> exceptions{};  // by exception_index()
    std::uint64_t malformed = 0;  // connections closed for a header that is no Modbus TCP
    std::uint64_t accepted = 0;
    std::uint64_t evicted = 0;    // closed, idle longest, for a new client
    std::uint64_t refused = 0;    // new clients turned away: all others busy
    std::uint64_t timed_out = 0;  // idle, or a request not whole in time
    unsigned clients = 0;         // connected now
};

class Server {
public:
    Server(ModbusSink& sink, Service service, ListenAddress where, ServerLimits limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts the thread; the port bound. Throws UserError.
    int start();
    void stop();
    ServerCounts counts() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tool::modbus
