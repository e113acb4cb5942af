#include "host/snmp/agent.h"

#include "host/common/std_streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The agent library's headers come last: they define macros of their own.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

// Parts of the library's AgentX subagent that its headers do not declare:
// opening the session with the master and pinging it are ours to time, so
// that reconnecting backs off, which the library's own alarm does not.
extern "C" {
int subagent_open_master_session(void);
void agentx_check_session(unsigned int clientreg, void* clientarg);
extern netsnmp_session* main_session;
}

namespace tool {

namespace {

constexpr const char* kApp = "glacio-host";
constexpr int kFirstRetrySeconds = 1;
constexpr int kLongestRetrySeconds = 30;

std::atomic<bool> g_running{false};

// Why a Unix socket cannot be connected to, in the system's words; "" when
// it can, or for a TCP address.
std::string unix_socket_problem(const std::string& socket) {
    if (socket.rfind("tcp:", 0) == 0 || socket.rfind("udp:", 0) == 0) return "";
    const std::string path = socket.rfind("unix:", 0) == 0 ? socket.substr(5) : socket;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    std::string why;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) why = std::strerror(errno);
    close(fd);
    return why;
}

// Log lines of the library are its own business: the subagent says what
// happens in lines of its own. The last one is kept for those.
std::mutex g_log_mutex;
std::string g_last_log;

int keep_log(int, int, void* serverarg, void*) {
    const auto* m = static_cast<const snmp_log_message*>(serverarg);
    if (m == nullptr || m->msg == nullptr) return 0;
    std::string text(m->msg, strnlen(m->msg, 512));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_log = text;
    return 0;
}

void set_value(netsnmp_variable_list* vb, const SnmpValue& v) {
    switch (v.type) {
        case SnmpValue::Integer: {
            const long n = static_cast<long>(v.number);
            snmp_set_var_typed_value(vb, ASN_INTEGER, &n, sizeof n);
            break;
        }
        case SnmpValue::Unsigned:
        case SnmpValue::Counter: {
            const u_long n = static_cast<u_long>(v.number);
            snmp_set_var_typed_value(vb, v.type == SnmpValue::Counter ? ASN_COUNTER : ASN_GAUGE,
                                     &n, sizeof n);
            break;
        }
        case SnmpValue::Text:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, v.text.data(), v.text.size());
            break;
    }
}

std::vector<oid> library_oid(const Oid& o) { return {o.begin(), o.end()}; }

}  // namespace

// The state of the agent thread; only that thread touches it.
struct SnmpSubagent::Library {
    SnmpSink& sink;
    const AgentxSettings& settings;
    std::shared_ptr<const SnmpSnapshot> built_from;
    SnmpTree tree;

    const SnmpTree& current() {
        std::shared_ptr<const SnmpSnapshot> s = sink.snapshot();
        if (s != built_from) {
            tree = build_tree(settings.root, *s, sink.fields());
            built_from = std::move(s);
        }
        return tree;
    }

    static int handle(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                      netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
        auto* self = static_cast<Library*>(handler->myvoid);
        const SnmpTree& tree = self->current();
        for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
            if (r->processed) continue;
            netsnmp_variable_list* vb = r->requestvb;
            const Oid asked(vb->name, vb->name + vb->name_length);
            switch (info->mode) {
                case MODE_GET: {
                    const auto it = tree.find(asked);
                    if (it == tree.end())
                        netsnmp_set_request_error(info, r, SNMP_NOSUCHINSTANCE);
                    else
                        set_value(vb, it->second);
                    break;
                }
                case MODE_GETNEXT: {
                    // Past the last object the request is left unanswered,
                    // for the master to carry on beyond the subtree.
                    const auto it = tree.upper_bound(asked);
                    if (it == tree.end()) break;
                    const std::vector<oid> o = library_oid(it->first);
                    snmp_set_var_objid(vb, o.data(), o.size());
                    set_value(vb, it->second);
                    break;
                }
                default: netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE); break;
            }
        }
        return SNMP_ERR_NOERROR;
    }

    void send(const SnmpNotification& n) {
        static const oid trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};  // snmpTrapOID.0
        netsnmp_variable_list* vars = nullptr;
        const std::vector<oid> kind = library_oid(notification_oid(settings.root, n.kind));
        snmp_varlist_add_variable(&vars, trap_oid, OID_LENGTH(trap_oid), ASN_OBJECT_ID,
                                  kind.data(), kind.size() * sizeof(oid));
        for (const SnmpVarbind& b : notification_varbinds(settings.root, n)) {
            const std::vector<oid> o = library_oid(b.oid);
            netsnmp_variable_list* v =
                snmp_varlist_add_variable(&vars, o.data(), o.size(), ASN_NULL, nullptr, 0);
            if (v != nullptr) set_value(v, b.value);
        }
        send_v2trap(vars);
        snmp_free_varbind(vars);
    }
};

SnmpSubagent::SnmpSubagent(SnmpSink& sink, AgentxSettings settings)
    : sink_(sink), settings_(std::move(settings)) {
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true))
        throw AgentxError("--agentx: a subagent already runs in this process");
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_running = false;
        throw AgentxError(std::string("--agentx: cannot make a pipe: ") + std::strerror(errno));
    }
    sink_.on_notification([this] { wake(); });
    try {
        thread_ = std::thread([this] {
            // Signals are the poll loop's; the library never sees one.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            Library lib{sink_, settings_, nullptr, {}};

            netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                                  settings_.socket.c_str());
            // No library alarm reconnects: the loop below does, with a back-off.
            netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
            netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                                   NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1);
            // Nothing of the system's SNMP configuration, MIB files or
            // persistent state is read or written, and no SIGALRM is used.
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
            snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, keep_log, nullptr);
            netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);

            init_agent(kApp);
            const std::vector<oid> objects = library_oid(
                [&] { Oid o = settings_.root; o.push_back(snmp_arc::kObjects); return o; }());
            netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
                "glacioHostObjects", &Library::handle, objects.data(), objects.size(),
                HANDLER_CAN_RONLY);
            if (reg != nullptr) {
                reg->handler->myvoid = &lib;
                netsnmp_register_handler(reg);
            }
            // Connects to the master once; the loop takes it from there.
            init_snmp(kApp);

            const std::string where = "the master agent at " + settings_.socket;
            const std::string served = oid_text(settings_.root);
            using Clock = std::chrono::steady_clock;
            bool connected = main_session != nullptr;
            connected_ = connected;
            bool ever = connected;
            int retry = kFirstRetrySeconds;
            Clock::time_point next_try = Clock::now() + std::chrono::seconds(retry);
            Clock::time_point next_ping = Clock::now() + std::chrono::seconds(settings_.ping_seconds);
            if (connected) {
                run_note("AgentX subagent of " + where + ", serving " + served);
            } else {
                const std::string why = unix_socket_problem(settings_.socket);
                run_note("--agentx: cannot reach " + where + (why.empty() ? "" : " (" + why + ")") +
                    "; polling goes on, and the subagent tries again, at most every " +
                    std::to_string(kLongestRetrySeconds) + " s");
            }

            while (!stop_) {
                const Clock::time_point now = Clock::now();
                if (connected && main_session == nullptr) {
                    connected = false;
                    connected_ = false;
                    retry = kFirstRetrySeconds;
                    next_try = now + std::chrono::seconds(retry);
                    run_note("AgentX: lost " + where + "; polling goes on, and the subagent tries "
                        "again, at most every " + std::to_string(kLongestRetrySeconds) + " s");
                }
                if (!connected && now >= next_try) {
                    if (subagent_open_master_session() == 0) {
                        register_mib_reattach();
                        connected = true;
                        connected_ = true;
                        next_ping = now + std::chrono::seconds(settings_.ping_seconds);
                        run_note(std::string(ever ? "AgentX: registered again with " : "AgentX subagent of ") +
                            where + ", serving " + served);
                        ever = true;
                    } else {
                        retry = std::min(retry * 2, kLongestRetrySeconds);
                        next_try = Clock::now() + std::chrono::seconds(retry);
                    }
                }
                if (connected && now >= next_ping && main_session != nullptr) {
                    agentx_check_session(0, main_session);
                    next_ping = Clock::now() + std::chrono::seconds(settings_.ping_seconds);
                }
                // Notifications while no master listens are dropped: a
                // manager learns the state from the tables when it is back.
                for (const SnmpNotification& n : sink_.take_notifications())
                    if (main_session != nullptr) lib.send(n);

                int fds = 0;
                fd_set readers;
                FD_ZERO(&readers);
                timeval tv{0, 200000};
                int block = 0;
                snmp_select_info(&fds, &readers, &tv, &block);
                if (wake_pipe_[0] < FD_SETSIZE) {
                    FD_SET(wake_pipe_[0], &readers);
                    fds = std::max(fds, wake_pipe_[0] + 1);
                }
                if (tv.tv_sec > 0 || tv.tv_usec > 200000) tv = {0, 200000};
                const int n = select(fds, &readers, nullptr, nullptr, &tv);
                if (n > 0) {
                    if (wake_pipe_[0] < FD_SETSIZE && FD_ISSET(wake_pipe_[0], &readers)) {
                        char drain[64];
                        while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
                        }
                        FD_CLR(wake_pipe_[0], &readers);
                    }
                    snmp_read(&readers);
                } else if (n == 0) {
                    snmp_timeout();
                }
                run_alarms();
                netsnmp_check_outstanding_agent_requests();
            }
            snmp_shutdown(kApp);
        });
    } catch (const std::system_error& e) {
        sink_.on_notification(nullptr);
        close(wake_pipe_[0]);
        close(wake_pipe_[1]);
        g_running = false;
        throw AgentxError(std::string("--agentx: cannot start the subagent: ") + e.what());
    }
}

SnmpSubagent::~SnmpSubagent() {
    stop_ = true;
    wake();
    thread_.join();
    sink_.on_notification(nullptr);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    g_running = false;
}

void SnmpSubagent::wake() {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = write(wake_pipe_[1], &c, 1);
}

}  // namespace tool
