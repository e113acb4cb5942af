// glacio-host run --listen: the HTTP server beside the poll loop.
//
//   GET  /             the status page (host/http/status_page.html)
//   GET  /metrics      Prometheus text format, or OpenMetrics when asked for
//   GET  /api/status   the last snapshot as JSON
//   GET  /api/history  the readings of the last hour, for the page's charts
//   POST /api/control  a control command, with --control-token-file only
//   POST /-/reload     a reload of the run, with --web-enable-reload only
//
// Handlers only read the sink's published snapshots and hand control
// commands to the units' inboxes, so a slow or hostile client never holds up
// a line. One thread serves every connection on epoll (GNU libmicrohttpd),
// so a client that sends nothing, or a byte a second, holds no worker: it
// holds one connection, and only until the request deadline. Connections are
// limited in all and per peer; near either limit, idle kept-alive ones are
// closed first. What takes time (a unit's answer, a bcrypt check) runs on a
// thread of its own while its connection waits, suspended.
#pragma once

#include "host/common/listen.h"
#include "host/common/user_error.h"
#include "host/events/inbox.h"
#include "host/events/sink_plug.h"
#include "host/http/auth_guard.h"
#include "host/http/listen.h"
#include "host/http/metrics.h"
#include "host/http/web_config.h"
#include "host/input/secret_file.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// The bearer token from `path`: at most kMaxTokenFile bytes, read once, the
// line ending after it dropped. Refused, with HttpError, when the file is
// readable or writable by group or others, belongs to anyone but the user
// the run runs as or root, holds fewer than kMinToken bytes of secret, or
// holds anything but printable ASCII without spaces.
constexpr std::size_t kMaxTokenFile = input::kMaxSecretFile;
constexpr std::size_t kMinToken = 16;
std::string read_token_file(const std::string& path);

// Equal texts, in a time that depends on the lengths only.
bool same_secret(const std::string& a, const std::string& b);

// A unit that can take control commands over HTTP.
struct ControlTarget {
    const UnitInfo* unit = nullptr;
    ControlInbox* inbox = nullptr;
};

// What one client may hold of the server.
struct HttpLimits {
    std::size_t connections = 128;  // in all
    std::size_t per_peer = 16;      // from one address
    std::size_t spare = 8;          // fewer free than this: idle kept-alive ones are closed
    // From its connection (or the request line, on a kept-alive one) to its
    // last header, and its body: a request slower than this is cut off.
    std::chrono::milliseconds request_deadline{3000};
    // A kept-alive connection with no request, or a reader that stops
    // reading, is closed after this many seconds.
    unsigned idle_seconds = 10;
    std::size_t waiting = 16;  // requests suspended at once (a unit's answer, a bcrypt check)
};

struct HttpSettings {
    ListenAddress listen;
    std::optional<std::string> token;  // none: POST /api/control answers 403
    std::vector<ControlTarget> targets;
    // POST /-/reload: reloads the run and says how it went; none: 403. With
    // a token, the request needs it as POST /api/control does; without one,
    // the user and password that every other route asks for.
    std::function<ReloadOutcome()> reload;
    // How long POST /api/control waits for the unit's answer before 504.
    std::chrono::milliseconds control_wait{10000};
    WebConfig web;  // --web-config: HTTPS, and the users asked for a password
    HttpLimits limits;
    AuthGuard::Limits auth;
};

// Largest request body taken (413 beyond), and most header lines (431 beyond).
// A request line and headers beyond kMaxHead bytes are refused whole (414 or
// 431).
constexpr std::size_t kMaxBody = 1024;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHead = 8192;

// What POST /api/control answers, before and after the unit's inbox.
struct ControlAnswer {
    int status = 200;
    std::string body;  // JSON
    std::string log;   // what the log line says of it
};

// Checks a control request's body against the run's units: the command to
// offer, or the answer that refuses it (400 malformed, 404 no such unit).
// {"unit": ADDRESS or NAME, "code": 100|102|106, "value": SET-POINT}; `unit`
// may be left out when one unit is polled, `value` is for 106 only.
struct ParsedControl {
    std::optional<ControlAnswer> refusal;
    const ControlTarget* target = nullptr;
    ControlRequest request;
};
ParsedControl parse_control_body(const std::string& body, const std::vector<ControlTarget>& targets);

class StatusServer {
public:
    StatusServer(MetricsSink& metrics, HttpSettings settings);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving; throws HttpError if it cannot listen.
    // Returns the port bound.
    int start();
    // The units that take control commands from now on (a reload changed
    // them).
    void set_targets(std::vector<ControlTarget> targets);
    // Stops serving and waits for the handlers to end; a control request
    // still waiting for its unit is answered 503.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tool
