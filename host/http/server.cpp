#include "host/http/server.h"

#include "glacio8000/protocol.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/http/status_page.h"
#include "host/input/json_input.h"
#include "host/input/secret_file.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tool {

namespace {

// Reads and writes of one connection give up after this long.
constexpr int kIoTimeoutSeconds = 5;
// Accepted connections waiting for a free worker; beyond that the accepting
// thread waits, and new connections wait in the listen backlog.
constexpr std::size_t kQueuedConnections = 8;

class BoundedPool : public httplib::TaskQueue {
public:
    explicit BoundedPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < kQueuedConnections || shutdown_; });
        jobs_.push_back(std::move(fn));
        lock.unlock();
        ready_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            fn();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool shutdown_ = false;
};

std::string error_body(const std::string& message) {
    Json::Value v(Json::objectValue);
    v["error"] = message;
    return json_text(v);
}

ControlAnswer refuse(int status, const std::string& message) {
    return {status, error_body(message), message};
}

// User text in a log line or a message is cut to this many bytes.
constexpr std::size_t kShown = 64;

// A control body is one flat object; a little nesting still earns the
// member's own refusal ("unit: must be an address or a name").
constexpr int kBodyDepth = 4;

void log_line(const std::string& line) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    const std::string text = "glacio-host run: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Set by the control handler for the request its worker serves, so the
// logger knows which requests were refused before a handler ran.
thread_local bool control_handled = false;

}  // namespace

ListenAddress parse_listen(const std::string& text) {
    const auto bad = [&](const std::string& why) -> HttpError {
        return HttpError("--listen " + shown(text, kShown) + ": " + why +
                         " (give [ADDR:]PORT, e.g. 9100 or 0.0.0.0:9100)");
    };
    ListenAddress a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) throw bad("an IPv6 address needs ]:PORT");
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.empty()) throw bad("no address before the colon");
        if (a.host.find(':') != std::string::npos) throw bad("put an IPv6 address in brackets");
    }
    if (port.empty() || port.size() > 5) throw bad("the port must be a number from 0 to 65535");
    for (const char c : port)
        if (c < '0' || c > '9') throw bad("the port must be a number from 0 to 65535");
    a.port = std::stoi(port);
    if (a.port > 65535) throw bad("the port must be a number from 0 to 65535");
    for (const char c : a.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
            throw bad("the address holds a character no address has");
    return a;
}

std::string read_token_file(const std::string& path) {
    try {
        return input::read_secret_file(path, "--control-token-file");
    } catch (const input::InputError& e) {
        throw HttpError(e.what());
    }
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
    if (matches == 0) return refuse(404, "unit: no unit " + shown(which, kShown));
    if (matches > 1)
        return refuse(400, "unit: " + shown(which, kShown) +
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
        return fail(400, "body: not JSON: " + shown(e.what(), kShown));
    }
    const input::JsonMember v(parsed, "body");
    if (!parsed.isObject()) return fail(400, "body: must be a JSON object");
    for (const std::string& name : parsed.getMemberNames())
        if (name != "unit" && name != "code" && name != "value")
            return fail(400, "body: unknown member \"" + shown(name, kShown) + "\"");

    p.refusal = read_command(v, p.request);
    if (!p.refusal) p.refusal = find_target(v, targets, p.target);
    return p;
}

// --- The server ---------------------------------------------------------------

class StatusServer::Impl {
public:
    Impl(MetricsSink& metrics, HttpSettings settings)
        : metrics_(metrics), settings_(std::move(settings)) {
        const std::size_t threads = settings_.threads;
        server_.new_task_queue = [threads] { return new BoundedPool(threads); };
        server_.set_read_timeout(kIoTimeoutSeconds, 0);
        server_.set_write_timeout(kIoTimeoutSeconds, 0);
        server_.set_keep_alive_timeout(kIoTimeoutSeconds);
        server_.set_keep_alive_max_count(100);
        server_.set_payload_max_length(kMaxBody);
        // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which
        // would let a second run share the port and split the scrapes.
        server_.set_socket_options([](int sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (req.headers.size() <= kMaxHeaders) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 431;
            res.set_content(error_body("more than " + std::to_string(kMaxHeaders) + " header lines"),
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const char* what = res.status == 404   ? "no such page"
                               : res.status == 413 ? "request body too large"
                                                   : "request refused";
            res.set_content(error_body(what), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
        server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            if (req.path == "/api/control" && !control_handled)
                log_line("control from " + peer(req) + ": " + std::to_string(res.status) +
                         (res.status == 413 ? " body larger than " + std::to_string(kMaxBody) + " bytes"
                                            : std::string(" refused before it was read")));
            control_handled = false;
        });

        server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src "
                           "'unsafe-inline'; connect-src 'self'; img-src data:");
            res.set_header("Cache-Control", "no-store");
            res.set_content(kStatusPage, "text/html; charset=utf-8");
        });
        server_.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
            const bool om = wants_openmetrics(req.get_header_value("Accept"));
            res.set_content(metrics_text(*metrics_.snapshot(), om),
                            om ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                               : "text/plain; version=0.0.4; charset=utf-8");
        });
        server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(json_text(status_json(*metrics_.snapshot())), "application/json");
        });
        server_.Get("/api/history", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(json_text(history_json(*metrics_.snapshot(), metrics_.history())),
                            "application/json");
        });
        server_.Post("/-/reload", [this](const httplib::Request& req, httplib::Response& res) {
            const ControlAnswer a = reload(req);
            log_line("reload from " + peer(req) + ": " + std::to_string(a.status) + " " + a.log);
            res.status = a.status;
            if (a.status == 401) res.set_header("WWW-Authenticate", "Bearer");
            res.set_header("Cache-Control", "no-store");
            res.set_content(a.body, "application/json");
        });
        server_.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) {
            control_handled = true;
            const ControlAnswer a = control(req);
            log_line("control from " + peer(req) + ": " + std::to_string(a.status) + " " + a.log);
            res.status = a.status;
            if (a.status == 401) res.set_header("WWW-Authenticate", "Bearer");
            res.set_header("Cache-Control", "no-store");
            res.set_content(a.body, "application/json");
        });
    }

    void set_targets(std::vector<ControlTarget> targets) {
        const std::lock_guard<std::mutex> lock(targets_mutex_);
        settings_.targets = std::move(targets);
    }

    int start() {
        const ListenAddress& l = settings_.listen;
        errno = 0;
        int port = l.port;
        const bool bound = l.port == 0 ? (port = server_.bind_to_any_port(l.host)) > 0
                                       : server_.bind_to_port(l.host, l.port);
        if (!bound)
            throw HttpError("--listen " + l.host + ":" + std::to_string(l.port) +
                            ": cannot listen" + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is only heard once the accepting loop runs.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port;
    }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

private:
    static std::string peer(const httplib::Request& req) {
        return req.remote_addr + ":" + std::to_string(req.remote_port);
    }

    // The refusal of a request without the run's token, if it has one.
    std::optional<ControlAnswer> unauthorized(const httplib::Request& req) const {
        const std::string auth = req.get_header_value("Authorization");
        const std::string scheme = "bearer ";
        std::string lower = auth.substr(0, scheme.size());
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auth.empty() || lower != scheme)
            return refuse(401, "no bearer token (send Authorization: Bearer TOKEN)");
        if (!same_secret(auth.substr(scheme.size()), *settings_.token))
            return refuse(401, "wrong token");
        return std::nullopt;
    }

    ControlAnswer reload(const httplib::Request& req) {
        if (!settings_.reload)
            return refuse(403, "reloading is off (run was started without --web-enable-reload)");
        if (settings_.token)
            if (std::optional<ControlAnswer> no = unauthorized(req)) return *no;
        const ReloadOutcome r = settings_.reload();
        Json::Value v(Json::objectValue);
        v["reloaded"] = r.done;
        v[r.done ? "message" : "error"] = r.message;
        return {r.done ? 200 : r.timed_out ? 504 : 500, json_text(v), r.message};
    }

    ControlAnswer control(const httplib::Request& req) {
        if (!settings_.token)
            return refuse(403, "remote control is off (run was started without --control-token-file)");
        if (std::optional<ControlAnswer> no = unauthorized(req)) return *no;

        std::vector<ControlTarget> targets;
        {
            const std::lock_guard<std::mutex> lock(targets_mutex_);
            targets = settings_.targets;
        }
        const ParsedControl p = parse_control_body(req.body, targets);
        if (p.refusal) return *p.refusal;
        const std::string what = "unit " + p.target->unit->label() + " " + p.request.text;
        if (p.target->inbox->offer(p.request) == ControlInbox::Offer::Busy)
            return refuse(409, what + ": another command for the unit is pending");

        const auto deadline = std::chrono::steady_clock::now() + settings_.control_wait;
        std::optional<ControlEvent> result;
        while (!result && !stopping_ && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            result = p.target->inbox->wait(std::min(left, std::chrono::milliseconds(100)));
        }
        if (!result) {
            if (stopping_) return refuse(503, what + ": the run is ending");
            return refuse(504, what + ": accepted, no result within " +
                                   std::to_string(settings_.control_wait.count()) + " ms");
        }
        const ControlEvent& e = *result;
        Json::Value v(Json::objectValue);
        v["unit"] = p.target->unit->label();
        v["code"] = p.request.code;
        const glacio::ControlCode* c = glacio::find_control_code(p.request.code);
        if (c != nullptr && c->setpoint) v["value"] = p.request.value;
        v["sent"] = e.sent;
        v["answered"] = e.answered;
        if (e.have_status) {
            v["status"] = e.status;
            v["status_text"] = control_status_name(e.status);
        }
        v["ms"] = static_cast<Json::Int64>(e.ms);
        if (!e.why.empty()) v["why"] = e.why;
        std::string log = what + ": " + (e.answered ? "answered" : "not answered");
        if (e.have_status)
            log += ", status " + std::to_string(e.status) + " " + control_status_name(e.status);
        return {e.answered ? 200 : 502, json_text(v), log};
    }

    MetricsSink& metrics_;
    HttpSettings settings_;
    std::mutex targets_mutex_;
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

StatusServer::StatusServer(MetricsSink& metrics, HttpSettings settings)
    : impl_(std::make_unique<Impl>(metrics, std::move(settings))) {}

StatusServer::~StatusServer() { impl_->stop(); }

int StatusServer::start() { return impl_->start(); }

void StatusServer::stop() { impl_->stop(); }

void StatusServer::set_targets(std::vector<ControlTarget> targets) {
    impl_->set_targets(std::move(targets));
}

}  // namespace tool
