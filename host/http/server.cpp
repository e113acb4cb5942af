#include "host/http/server.h"

#include "glacio8000/protocol.h"
#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/http/status_page.h"
#include "host/input/json_input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace tool {

namespace {

std::string error_body(const std::string& message) {
    Json::Value v(Json::objectValue);
    v["error"] = message;
    return json_text(v);
}

ControlAnswer refuse(int status, const std::string& message) {
    return {status, error_body(message), message};
}

// A control body is one flat object; a little nesting still earns the
// member's own refusal ("unit: must be an address or a name").
constexpr int kBodyDepth = 4;

}  // namespace

std::string read_token_file(const std::string& path) {
    std::string token;
    try {
        token = input::read_secret_file(path, "--control-token-file");
    } catch (const input::InputError& e) {
        throw HttpError(e.what());
    }
    if (token.size() < kMinToken)
        throw HttpError("--control-token-file " + path + ": the token must be at least " +
                        std::to_string(kMinToken) + " bytes, it has " + std::to_string(token.size()) +
                        " (make one with: head -c 24 /dev/urandom | base64)");
    return token;
}

bool same_secret(const std::string& a, const std::string& b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

namespace {

// The body's code and set-point into `r`; the refusal when they are not a
// command to send.
std::optional<ControlAnswer> read_command(const input::JsonMember& v, ControlRequest& r) {
    const glacio::ControlCode* c = nullptr;
    if (const auto code = v["code"].integer(0, 1000)) c = glacio::find_control_code(static_cast<int>(*code));
    if (c == nullptr || c->action != glacio::ControlAction::Send)
        return refuse(400, "code: must be a code that sends a command (100, 102, 106)");
    r.code = c->code;
    r.text = std::to_string(c->code);
    if (c->setpoint) {
        const auto value = v["value"].integer(-glacio::kSetpointMax, glacio::kSetpointMax);
        if (!value)
            return refuse(400, "value: the set-point must be a whole number from -" +
                                   std::to_string(glacio::kSetpointMax) + " to " +
                                   std::to_string(glacio::kSetpointMax));
        r.value = static_cast<std::int16_t>(*value);
        r.text += ":" + std::to_string(*value);
    } else if (v["value"].given()) {
        return refuse(400, "value: code " + std::to_string(c->code) + " takes no value");
    }
    return std::nullopt;
}

// The unit the body names (or the one polled, when it names none) into
// `target`; the refusal when there is no such unit or more than one.
std::optional<ControlAnswer> find_target(const input::JsonMember& v,
                                         const std::vector<ControlTarget>& targets,
                                         const ControlTarget*& target) {
    const input::JsonMember unit = v["unit"];
    if (unit.value().isNull()) {
        if (unit.given()) return refuse(400, "unit: must be an address or a name");
        if (targets.size() != 1)
            return refuse(400, "unit: several units are polled; name one (address or name)");
        target = &targets.front();
        return std::nullopt;
    }
    const std::optional<long long> address = unit.integer(1, 254);
    const std::optional<std::string> name = unit.string();
    const bool by_address = address.has_value();
    if (!by_address && !name) return refuse(400, "unit: must be an address or a name");
    const std::string which = by_address ? std::to_string(*address) : *name;
    std::size_t matches = 0;
    for (const ControlTarget& t : targets) {
        const bool hit = by_address ? t.unit->name.empty() && t.unit->address == *address
                                    : t.unit->label() == which;
        if (hit) {
            target = &t;
            ++matches;
        }
    }
    if (matches == 0) return refuse(404, "unit: no unit " + shown(which, kShownUserText));
    if (matches > 1)
        return refuse(400, "unit: " + shown(which, kShownUserText) +
                               " is on more than one line; name the units in the configuration");
    return std::nullopt;
}

}  // namespace

ParsedControl parse_control_body(const std::string& body, const std::vector<ControlTarget>& targets) {
    ParsedControl p;
    const auto fail = [&p](int status, const std::string& message) {
        p.refusal = refuse(status, message);
        return p;
    };
    if (body.size() > kMaxBody)
        return fail(413, "body larger than " + std::to_string(kMaxBody) + " bytes");
    if (body.empty())
        return fail(400, "body: empty; send {\"unit\": ..., \"code\": 106, \"value\": 25}");
    Json::Value parsed;
    try {
        parsed = input::parse_json(body, kBodyDepth);
    } catch (const input::JsonSyntaxError& e) {
        return fail(400, "body: not JSON: " + shown(e.what(), kShownUserText));
    }
    const input::JsonMember v(parsed, "body");
    if (!parsed.isObject()) return fail(400, "body: must be a JSON object");
    for (const std::string& name : parsed.getMemberNames())
        if (name != "unit" && name != "code" && name != "value")
            return fail(400, "body: unknown member \"" + shown(name, kShownUserText) + "\"");

    p.refusal = read_command(v, p.request);
    if (!p.refusal) p.refusal = find_target(v, targets, p.target);
    return p;
}

// --- The server ---------------------------------------------------------------

namespace {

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

// Work done off the loop for a suspended request; `answer` is read by the
// loop once `finished` is set.
struct Job {
    std::atomic<bool> finished{false};
    bool ok = false;
    ControlAnswer answer;
};

// One request, from its request line to its end.
struct Request {
    Conn* conn = nullptr;
    bool first = true;
    std::size_t target_size = 0;  // the request target, with its query
    std::string body;
    bool body_too_big = false;
    bool authorized = false;  // the password (when one is asked) checked
    std::shared_ptr<Job> job;
    std::string job_user, job_password;  // what the password check was about
};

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

constexpr const char* kRealm = "glacio-host";

constexpr std::chrono::milliseconds kGiveWayAfter{100};

}  // namespace

class StatusServer::Impl {
public:
    Impl(MetricsSink& metrics, HttpSettings settings)
        : metrics_(metrics), settings_(std::move(settings)), guard_(settings_.auth) {}

    ~Impl() { stop(); }

    int start() {
        ListenSocket listening;
        try {
            listening = listen_socket(settings_.listen, "--listen");
        } catch (const UserError& e) {
            throw HttpError(e.what());
        }
        const int fd = listening.fd;
        const bool v6 = listening.v6;
        const int port = listening.port;

        const HttpLimits& lim = settings_.limits;
        unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
        if (v6) flags |= MHD_USE_IPv6;
        if (settings_.web.tls()) flags |= MHD_USE_TLS;
        std::vector<MHD_OptionItem> options{
            {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
            // The limits are this server's own (on_accept); the library's
            // stand behind them for connections already being closed.
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(lim.connections + 16), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(lim.idle_seconds), nullptr},
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(2 * kMaxHead + 4 * kMaxBody), nullptr},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), this},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), this},
            {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_request_line), this},
        };
        if (settings_.web.tls()) {
            options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings_.web.key_pem.c_str())});
            options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.web.cert_pem.c_str())});
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        daemon_ = MHD_start_daemon(flags, 0, &Impl::on_accept, this, &Impl::on_handle, this,
                                   MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
        if (daemon_ == nullptr) {
            ::close(fd);
            throw HttpError(
                "--listen " + settings_.listen.host + ":" + std::to_string(settings_.listen.port) +
                ": cannot listen: the HTTP library would not start" +
                (settings_.web.tls() ? " (with the certificate and key of --web-config)" : ""));
        }
        thread_ = std::thread([this] { loop(); });
        return port;
    }

    // Waiting commands are answered 503 first, their answers sent (a second
    // at most), and then every connection is closed.
    void set_targets(std::vector<ControlTarget> targets) {
        const std::lock_guard<std::mutex> lock(targets_mutex_);
        settings_.targets = std::move(targets);
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
        // A worker still running resumes its connection: the library must
        // still be there.
        reap_workers(true);
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        for (const std::string& line : guard_.summaries(Clock::now(), true)) run_note(line);
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<Job> job;
    };

    // The serving loop: the library's work, then the deadlines, the workers
    // that are done and the summaries due.
    void loop() {
        Clock::time_point stop_by{};
        auto next_summary = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            MHD_run_wait(daemon_, 50);
            const auto now = Clock::now();
            if (settings_.web.tls()) ack_handshakes();
            enforce_deadlines(now);
            reap_workers(false);
            if (now >= next_summary) {
                for (const std::string& line : guard_.summaries(now)) run_note(line);
                log_connection_summary(now, false);
                next_summary = now + std::chrono::seconds(1);
            }
            if (stopping_) {
                if (stop_by == Clock::time_point{}) stop_by = now + std::chrono::seconds(1);
                bool answering = false;
                for (const auto& c : conns_)
                    if (c.second->phase == Phase::Answering && !c.second->closing) answering = true;
                if (workers_.empty() && (!answering || now >= stop_by)) break;
                if (now >= stop_by + std::chrono::seconds(4)) break;
            }
        }
        log_connection_summary(Clock::now(), true);
    }

    void enforce_deadlines(Clock::time_point now) {
        for (auto& entry : conns_) {
            Conn& c = *entry.second;
            if (c.closing) continue;
            const bool receiving = c.phase == Phase::Fresh || c.phase == Phase::Head || c.phase == Phase::Body;
            if (receiving && now - c.since > settings_.limits.request_deadline) {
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
    void ack_handshakes() {
        const int yes = 1;
        for (const auto& entry : conns_) {
            const Conn& c = *entry.second;
            if (c.phase == Phase::Fresh && !c.closing)
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
        }
    }

    // Ends a connection from outside the library: it sees the socket shut
    // and closes it on its next turn, in this same thread.
    static void close_conn(Conn& c) {
        ::shutdown(c.fd, SHUT_RDWR);
        c.closing = true;
    }

    void reap_workers(bool all) {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->job->finished) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void log_connection_summary(Clock::time_point now, bool flush) {
        if (cut_off_ + refused_peer_ + refused_full_ + evicted_ == 0) return;
        if (!flush && now < next_conn_summary_) return;
        run_note("connections in the last minute: " + std::to_string(cut_off_) +
                 " cut off with no whole request within " +
                 std::to_string(settings_.limits.request_deadline.count()) + " ms, " +
                 std::to_string(refused_peer_) + " refused over " + std::to_string(settings_.limits.per_peer) +
                 " from one peer, " + std::to_string(refused_full_) + " refused over " +
                 std::to_string(settings_.limits.connections) + " in all, " + std::to_string(evicted_) +
                 " idle or slow ones closed to make room");
        cut_off_ = refused_peer_ = refused_full_ = evicted_ = 0;
        next_conn_summary_ = now + std::chrono::minutes(1);
    }

    // --- The library's callbacks, all on the loop's thread ---------------------

    static MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
        return static_cast<Impl*>(cls)->accept(address_text(addr, false)) ? MHD_YES : MHD_NO;
    }

    bool accept(const std::string& address) {
        const HttpLimits& lim = settings_.limits;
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
    Conn* oldest_in(Pred pred) {
        Conn* oldest = nullptr;
        for (auto& e : conns_)
            if (!e.second->closing && pred(*e.second) && (oldest == nullptr || e.second->since < oldest->since))
                oldest = e.second.get();
        return oldest;
    }

    static void on_connection(void* cls, MHD_Connection* mhd, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto c = std::make_unique<Conn>();
            c->mhd = mhd;
            if (const MHD_ConnectionInfo* i = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD))
                c->fd = i->connect_fd;
            if (const MHD_ConnectionInfo* i = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
                c->address = address_text(i->client_addr, false);
                c->peer = address_text(i->client_addr, true);
            }
            // An answer goes out at once, not after the client's next ACK.
            const int yes = 1;
            ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            c->since = Clock::now();
            *socket_context = c.get();
            self->conns_[mhd] = std::move(c);
        } else {
            self->conns_.erase(mhd);
            *socket_context = nullptr;
        }
    }

    static Conn* conn_of(MHD_Connection* mhd) {
        const MHD_ConnectionInfo* i = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return i != nullptr ? static_cast<Conn*>(i->socket_context) : nullptr;
    }

    static void* on_request_line(void*, const char* target, MHD_Connection* mhd) {
        auto* r = new Request;
        r->target_size = std::strlen(target);
        r->conn = conn_of(mhd);
        if (r->conn != nullptr) {
            if (r->conn->phase == Phase::Idle) r->conn->since = Clock::now();
            r->conn->phase = Phase::Head;
        }
        return r;
    }

    static void on_completed(void*, MHD_Connection* mhd, void** con_cls, MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*con_cls);
        *con_cls = nullptr;
        if (Conn* c = conn_of(mhd)) {
            c->phase = Phase::Idle;
            c->since = Clock::now();
        }
    }

    static MHD_Result on_handle(void* cls, MHD_Connection* mhd, const char* url, const char* method,
                                const char*, const char* upload, std::size_t* upload_size, void** con_cls) {
        auto* self = static_cast<Impl*>(cls);
        auto* r = static_cast<Request*>(*con_cls);
        if (r == nullptr) {
            r = new Request;
            r->conn = conn_of(mhd);
            *con_cls = r;
        }
        return self->handle(mhd, *r, url, method, upload, upload_size);
    }

    // --- Requests ----------------------------------------------------------------

    MHD_Result handle(MHD_Connection* mhd, Request& r, const std::string& url, const std::string& method,
                      const char* upload, std::size_t* upload_size) {
        if (r.first) {
            r.first = false;
            if (r.conn != nullptr && r.conn->phase == Phase::Head) r.conn->phase = Phase::Body;
            if (r.target_size > kMaxHead)
                return answer(mhd, r, 414, error_body("request target longer than " + std::to_string(kMaxHead) + " bytes"));
            const MHD_ConnectionInfo* head = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            if (head != nullptr && head->header_size > kMaxHead)
                return answer(mhd, r, 400,
                              error_body("request line and headers larger than " + std::to_string(kMaxHead) + " bytes"));
            if (MHD_get_connection_values(mhd, MHD_HEADER_KIND, nullptr, nullptr) > static_cast<int>(kMaxHeaders))
                return answer(mhd, r, 431,
                              error_body("more than " + std::to_string(kMaxHeaders) + " header lines"));
            return framing(mhd, r, url);
        }
        if (*upload_size > 0) {
            // A chunked body over the limit (a declared length over it was
            // refused before) is read to its end and dropped, so the client
            // hears the refusal rather than a reset; the request deadline
            // bounds how long.
            if (r.body.size() + *upload_size > kMaxBody) r.body_too_big = true;
            if (!r.body_too_big) r.body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (r.conn != nullptr) r.conn->phase = Phase::Answering;
        if (r.body_too_big) return too_large(mhd, r, url, false);

        const bool get = method == "GET" || method == "HEAD";
        const bool post = method == "POST";
        // The token, where there is one, authorizes alone: the Authorization
        // header carries it, and cannot carry a password beside it.
        if (post && url == "/api/control") return control(mhd, r);
        if (post && url == "/-/reload" && settings_.token) return reload(mhd, r);
        if (!settings_.web.users.empty() && !r.authorized) {
            if (const auto refused = check_password(mhd, r)) return *refused;
            if (!r.authorized) return MHD_YES;  // suspended until the check is done
        }
        if (post && url == "/-/reload") return reload(mhd, r);
        if (get && url == "/") {
            return answer(mhd, r, 200, std::string(kStatusPage), "text/html; charset=utf-8",
                          {{"Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src "
                            "'unsafe-inline'; connect-src 'self'; img-src data:"},
                           {"Cache-Control", "no-store"}});
        }
        if (get && url == "/metrics") {
            const char* accept = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Accept");
            const bool om = wants_openmetrics(accept != nullptr ? accept : "");
            return answer(mhd, r, 200, metrics_text(*metrics_.snapshot(), om, metrics_.figures()),
                          om ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                             : "text/plain; version=0.0.4; charset=utf-8");
        }
        if (get && url == "/api/status")
            return answer(mhd, r, 200,
                          json_text(status_json(*metrics_.snapshot(), metrics_.overviews())),
                          "application/json", {{"Cache-Control", "no-store"}});
        if (get && url == "/api/history")
            return answer(mhd, r, 200, history_text(*metrics_.snapshot(), metrics_.history()),
                          "application/json", {{"Cache-Control", "no-store"}});
        return answer(mhd, r, 404, error_body("no such page"));
    }

    // How the body is delimited, checked before any of it is read. Where two
    // readers of the request could find different ends (two lengths, a
    // length beside chunks) a request smuggled behind it would be served on
    // the same connection: refused, and the connection closed. A length
    // over the limit is refused at once rather than read to its end. Each
    // refusal is answered before the body, so the connection is closed
    // after it: what follows on it is never read as a request.
    MHD_Result framing(MHD_Connection* mhd, Request& r, const std::string& url) {
        struct Framing {
            int lengths = 0;
            bool chunked = false;
            const char* length = nullptr;
        } f;
        MHD_get_connection_values(
            mhd, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                auto* f = static_cast<Framing*>(cls);
                if (::strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                    ++f->lengths;
                    f->length = value;
                }
                if (::strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) f->chunked = true;
                return MHD_YES;
            },
            &f);
        if (f.lengths > 1 || (f.lengths == 1 && f.chunked))
            return answer(mhd, r, 400,
                          error_body(f.chunked ? "both Content-Length and Transfer-Encoding"
                                               : "more than one Content-Length"),
                          "application/json", {{"Connection", "close"}});
        if (f.lengths == 1) {
            // The library has refused a length that is not a number.
            errno = 0;
            const unsigned long long n = std::strtoull(f.length, nullptr, 10);
            if (errno == ERANGE || n > kMaxBody) return too_large(mhd, r, url, true);
        }
        return MHD_YES;
    }

    MHD_Result too_large(MHD_Connection* mhd, Request& r, const std::string& url, bool close) {
        if (url == "/api/control")
            refused(r, "control from " + peer(r) + ": 413 body larger than " +
                           std::to_string(kMaxBody) + " bytes");
        if (close)
            return answer(mhd, r, 413, error_body("request body too large"), "application/json",
                          {{"Connection", "close"}});
        return answer(mhd, r, 413, error_body("request body too large"));
    }

    MHD_Result answer(MHD_Connection* mhd, Request& r, int status, const std::string& body,
                      const char* type = "application/json",
                      std::initializer_list<std::pair<const char*, std::string>> headers = {},
                      bool ask_password = false) {
        if (r.conn != nullptr) r.conn->phase = Phase::Answering;
        MHD_Response* res = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                            MHD_RESPMEM_MUST_COPY);
        if (res == nullptr) return MHD_NO;
        MHD_add_response_header(res, "Content-Type", type);
        for (const auto& h : headers) MHD_add_response_header(res, h.first, h.second.c_str());
        const MHD_Result ok = ask_password ? MHD_queue_basic_auth_fail_response(mhd, kRealm, res)
                                           : MHD_queue_response(mhd, static_cast<unsigned>(status), res);
        MHD_destroy_response(res);
        return ok;
    }

    std::string peer(const Request& r) const { return r.conn != nullptr ? r.conn->peer : "?"; }
    std::string address(const Request& r) const { return r.conn != nullptr ? r.conn->address : "?"; }

    // A refusal anyone can provoke without credentials: counted against the
    // address, and logged in full only when the guard says so, so that a
    // flood of them is a summary line, not a line each.
    void refused(const Request& r, const std::string& line) {
        if (guard_.failed(address(r), Clock::now())) run_note(line);
    }

    MHD_Result throttled(MHD_Connection* mhd, Request& r, std::chrono::milliseconds left) {
        const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
        return answer(mhd, r, 429, error_body("too many wrong credentials from your address; try again later"),
                      "application/json", {{"Retry-After", std::to_string(secs)}});
    }

    // Runs `work` on a thread of its own while the connection waits; the
    // request is handled again when it is done. Nothing when too many wait.
    bool defer(MHD_Connection* mhd, Request& r, std::function<void(Job&)> work) {
        if (workers_.size() >= settings_.limits.waiting) return false;
        r.job = std::make_shared<Job>();
        MHD_suspend_connection(mhd);
        workers_.push_back({std::thread([job = r.job, work = std::move(work), mhd] {
                                work(*job);
                                job->finished = true;
                                MHD_resume_connection(mhd);
                            }),
                            r.job});
        return true;
    }

    // The Basic credentials of a request when --web-config names users: an
    // answer that refuses it, or none (authorized, or a check under way).
    std::optional<MHD_Result> check_password(MHD_Connection* mhd, Request& r) {
        const auto now = Clock::now();
        if (r.job) {
            if (!r.job->finished) return MHD_YES;
            const bool ok = r.job->ok;
            r.job.reset();
            if (ok) {
                guard_.succeeded(address(r));
                verified_[r.job_user] = r.job_password;
                r.authorized = true;
                return std::nullopt;
            }
            refused(r, "login from " + peer(r) + ": 401 wrong user or password for " +
                           shown(r.job_user, kShownUserText));
            return answer(mhd, r, 401, error_body("wrong user or password"), "application/json", {}, true);
        }
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(mhd, &password);
        const std::string u = user != nullptr ? user : "";
        const std::string p = password != nullptr ? password : "";
        const bool given = user != nullptr;
        MHD_free(user);
        MHD_free(password);
        if (!given) return answer(mhd, r, 401, error_body("a user and password are asked"), "application/json", {}, true);
        if (const auto left = guard_.locked(address(r), now); left.count() > 0) return throttled(mhd, r, left);
        const auto known = verified_.find(u);
        if (known != verified_.end() && same_secret(known->second, p)) {
            r.authorized = true;
            return std::nullopt;
        }
        // An unknown name costs a check too (against another user's hash),
        // so the time of a refusal does not tell which names exist.
        const auto hash = settings_.web.users.find(u);
        const std::string h = hash != settings_.web.users.end() ? hash->second : settings_.web.users.begin()->second;
        const bool exists = hash != settings_.web.users.end();
        r.job_user = u;
        r.job_password = p;
        if (!defer(mhd, r, [p, h, exists](Job& job) { job.ok = password_matches(p, h) && exists; }))
            return answer(mhd, r, 503, error_body("too many requests waiting; try again"), "application/json",
                          {{"Retry-After", "1"}});
        return MHD_YES;
    }

    MHD_Result control(MHD_Connection* mhd, Request& r) {
        if (r.job) {
            if (!r.job->finished) return MHD_YES;
            const ControlAnswer a = r.job->answer;
            r.job.reset();
            return control_answer(mhd, r, a);
        }
        const auto now = Clock::now();
        if (!settings_.token) {
            const ControlAnswer a = refuse(403, "remote control is off (run was started without --control-token-file)");
            refused(r, "control from " + peer(r) + ": 403 " + a.log);
            return control_answer(mhd, r, a, false);
        }
        if (const auto left = guard_.locked(address(r), now); left.count() > 0) return throttled(mhd, r, left);
        if (const std::optional<ControlAnswer> refusal = bearer_refusal(mhd)) {
            refused(r, "control from " + peer(r) + ": " + std::to_string(refusal->status) + " " + refusal->log);
            return control_answer(mhd, r, *refusal, false);
        }
        guard_.succeeded(address(r));

        std::vector<ControlTarget> targets;
        {
            const std::lock_guard<std::mutex> lock(targets_mutex_);
            targets = settings_.targets;
        }
        const ParsedControl p = parse_control_body(r.body, targets);
        if (p.refusal) return control_answer(mhd, r, *p.refusal);
        const std::string what = "unit " + p.target->unit->label() + " " + p.request.text;
        if (p.target->inbox->offer(p.request) == ControlInbox::Offer::Busy)
            return control_answer(mhd, r, refuse(409, what + ": another command for the unit is pending"));
        // A copy: the list it came from may be replaced by a reload meanwhile;
        // the unit and the inbox it names outlive the run's server.
        const ControlTarget target = *p.target;
        const ControlRequest request = p.request;
        const std::chrono::milliseconds wait = settings_.control_wait;
        if (!defer(mhd, r, [this, target, request, what, wait](Job& job) {
                job.answer = await_unit(target, request, what, wait);
            })) {
            // The command is offered; it is carried out, only its answer is lost.
            return control_answer(mhd, r, refuse(503, what + ": accepted, but too many requests wait to hear"));
        }
        return MHD_YES;
    }

    // The refusal of a request without the run's bearer token.
    std::optional<ControlAnswer> bearer_refusal(MHD_Connection* mhd) const {
        const char* header = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Authorization");
        const std::string auth = header != nullptr ? header : "";
        const std::string scheme = "bearer ";
        std::string lower = auth.substr(0, scheme.size());
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auth.empty() || lower != scheme)
            return refuse(401, "no bearer token (send Authorization: Bearer TOKEN)");
        if (!same_secret(auth.substr(scheme.size()), *settings_.token)) return refuse(401, "wrong token");
        return std::nullopt;
    }

    // POST /-/reload: the run reloads on its own thread; the connection
    // waits for how it went on a worker.
    MHD_Result reload(MHD_Connection* mhd, Request& r) {
        const auto say = [&](const ControlAnswer& a) {
            run_note("reload from " + peer(r) + ": " + std::to_string(a.status) + " " + a.log);
            if (a.status == 401)
                return answer(mhd, r, a.status, a.body, "application/json",
                              {{"WWW-Authenticate", "Bearer"}, {"Cache-Control", "no-store"}});
            return answer(mhd, r, a.status, a.body, "application/json", {{"Cache-Control", "no-store"}});
        };
        if (r.job) {
            if (!r.job->finished) return MHD_YES;
            const ControlAnswer a = r.job->answer;
            r.job.reset();
            return say(a);
        }
        if (!settings_.reload)
            return say(refuse(403, "reloading is off (run was started without --web-enable-reload)"));
        if (settings_.token) {
            if (const auto left = guard_.locked(address(r), Clock::now()); left.count() > 0)
                return throttled(mhd, r, left);
            if (const std::optional<ControlAnswer> refusal = bearer_refusal(mhd)) {
                refused(r, "reload from " + peer(r) + ": " + std::to_string(refusal->status) + " " + refusal->log);
                return answer(mhd, r, refusal->status, refusal->body, "application/json",
                              {{"WWW-Authenticate", "Bearer"}, {"Cache-Control", "no-store"}});
            }
            guard_.succeeded(address(r));
        }
        const std::function<ReloadOutcome()> reload = settings_.reload;
        if (!defer(mhd, r, [reload](Job& job) {
                const ReloadOutcome o = reload();
                Json::Value v(Json::objectValue);
                v["reloaded"] = o.done;
                v[o.done ? "message" : "error"] = o.message;
                job.answer = {o.done ? 200 : o.timed_out ? 504 : 500, json_text(v), o.message};
            }))
            return say(refuse(503, "too many requests waiting; try again"));
        return MHD_YES;
    }

    MHD_Result control_answer(MHD_Connection* mhd, Request& r, const ControlAnswer& a, bool log = true) {
        if (log) run_note("control from " + peer(r) + ": " + std::to_string(a.status) + " " + a.log);
        if (a.status == 401)
            return answer(mhd, r, a.status, a.body, "application/json",
                          {{"WWW-Authenticate", "Bearer"}, {"Cache-Control", "no-store"}});
        return answer(mhd, r, a.status, a.body, "application/json", {{"Cache-Control", "no-store"}});
    }

    // On a worker: the unit's answer to an offered command.
    ControlAnswer await_unit(const ControlTarget& target, const ControlRequest& request, const std::string& what,
                             std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        std::optional<ControlEvent> result;
        while (!result && !stopping_ && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            result = target.inbox->wait(std::min(left, std::chrono::milliseconds(100)));
        }
        if (!result) {
            if (stopping_) return refuse(503, what + ": the run is ending");
            return refuse(504, what + ": accepted, no result within " + std::to_string(wait.count()) + " ms");
        }
        const ControlEvent& e = *result;
        Json::Value v(Json::objectValue);
        v["unit"] = target.unit->label();
        v["code"] = request.code;
        const glacio::ControlCode* c = glacio::find_control_code(request.code);
        if (c != nullptr && c->setpoint) v["value"] = request.value;
        v["sent"] = e.sent;
        v["answered"] = e.answered;
        if (e.have_status) {
            v["status"] = e.status;
            v["status_text"] = control_result_row(control_result(e)).http;
        }
        v["ms"] = static_cast<Json::Int64>(e.ms);
        if (!e.why.empty()) v["why"] = e.why;
        std::string log = what + ": " + (e.answered ? "answered" : "not answered");
        if (e.have_status)
            log += ", status " + std::to_string(e.status) + " " +
                   control_result_row(control_result(e)).http;
        return {e.answered ? 200 : 502, json_text(v), log};
    }

    MetricsSink& metrics_;
    HttpSettings settings_;
    std::mutex targets_mutex_;  // settings_.targets, which a reload replaces
    AuthGuard guard_;
    MHD_Daemon* daemon_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::map<MHD_Connection*, std::unique_ptr<Conn>> conns_;
    std::list<Worker> workers_;
    std::map<std::string, std::string> verified_;  // user: the password last found right
    long cut_off_ = 0, refused_peer_ = 0, refused_full_ = 0, evicted_ = 0;
    Clock::time_point next_conn_summary_{};
};

StatusServer::StatusServer(MetricsSink& metrics, HttpSettings settings)
    : impl_(std::make_unique<Impl>(metrics, std::move(settings))) {}

StatusServer::~StatusServer() { impl_->stop(); }

int StatusServer::start() { return impl_->start(); }

void StatusServer::set_targets(std::vector<ControlTarget> targets) {
    impl_->set_targets(std::move(targets));
}

void StatusServer::stop() { impl_->stop(); }

}  // namespace tool
