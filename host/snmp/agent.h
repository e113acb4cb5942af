// run --agentx: the run as an AgentX subagent (RFC 2741) of the system's
// snmpd, through Debian's net-snmp agent library. The agent library lives on
// a thread of its own and is touched by nothing else: it answers from the
// SNMP sink's last snapshot, sends the sink's notifications through the
// master agent (whose trap2sink or trapsess lines decide where they go),
// pings the master and, when it is gone, connects again after 1 s, then
// twice as long each time up to 30 s. Polling goes on whatever the master does.
#pragma once

#include "host/snmp/agentx_socket.h"
#include "host/snmp/sink.h"
#include "host/snmp/tree.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tool {

struct AgentxSettings {
    std::string socket;  // a Unix socket path, or tcp:HOST:PORT
    Oid root;            // enterprise_root()
    int ping_seconds = 15;
};

class AgentxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One per process: the agent library keeps its state in globals.
class SnmpSubagent {
public:
    // Throws AgentxError when a subagent already runs in this process or
    // the thread cannot be started.
    SnmpSubagent(SnmpSink& sink, AgentxSettings settings);
    // Closes the session with the master and joins the thread.
    ~SnmpSubagent();
    SnmpSubagent(const SnmpSubagent&) = delete;
    SnmpSubagent& operator=(const SnmpSubagent&) = delete;

    // Whether a session with the master is open; from any thread.
    bool connected() const { return connected_; }

    struct Library;  // the agent thread's state, in agent.cpp

private:
    void wake();

    SnmpSink& sink_;
    AgentxSettings settings_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tool
