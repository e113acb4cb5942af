// The server behind StatusServer, one class whose parts live by job:
//   server.cpp           its start and stop, the serving loop, the workers
//   connections.cpp      the connections it holds (Connections)
//   request_checks.cpp   a request's head and body taken, or refused
//   routes.cpp           which route a request takes; the page, /metrics,
//                        /api/status and /api/history
//   credentials.cpp      passwords and the bearer token, and their throttle
//   control_routes.cpp   POST /api/control and POST /-/reload
// Everything but a worker's own work runs on the serving loop's thread.
#pragma once

#include "host/http/answers.h"
#include "host/http/connections.h"
#include "host/http/server.h"

#include <microhttpd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tool {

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

class StatusServer::Impl {
public:
    Impl(MetricsSink& metrics, HttpSettings settings)
        : metrics_(metrics),
          settings_(std::move(settings)),
          guard_(settings_.auth),
          conns_(settings_.limits) {}

    ~Impl() { stop(); }

    int start();
    void set_targets(std::vector<ControlTarget> targets);
    // Waiting commands are answered 503 first, their answers sent (a second
    // at most), and then every connection is closed.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<Job> job;
    };

    // server.cpp
    void loop();
    void reap_workers(bool all);
    // Runs `work` on a thread of its own while the connection waits; the
    // request is handled again when it is done. Nothing when too many wait.
    bool defer(MHD_Connection* mhd, Request& r, std::function<void(Job&)> work);
    // The library's callbacks, all on the loop's thread.
    static MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t);
    static void on_connection(void* cls, MHD_Connection* mhd, void** socket_context,
                              MHD_ConnectionNotificationCode code);
    static void* on_request_line(void*, const char* target, MHD_Connection* mhd);
    static void on_completed(void*, MHD_Connection* mhd, void** con_cls,
                             MHD_RequestTerminationCode);
    static MHD_Result on_handle(void* cls, MHD_Connection* mhd, const char* url, const char* method,
                                const char*, const char* upload, std::size_t* upload_size,
                                void** con_cls);

    // request_checks.cpp
    MHD_Result handle(MHD_Connection* mhd, Request& r, const std::string& url,
                      const std::string& method, const char* upload, std::size_t* upload_size);
    MHD_Result framing(MHD_Connection* mhd, Request& r, const std::string& url);
    MHD_Result too_large(MHD_Connection* mhd, Request& r, const std::string& url, bool close);
    MHD_Result answer(MHD_Connection* mhd, Request& r, int status, const std::string& body,
                      const char* type = "application/json",
                      std::initializer_list<std::pair<const char*, std::string>> headers = {},
                      bool ask_password = false);
    std::string peer(const Request& r) const { return r.conn != nullptr ? r.conn->peer : "?"; }
    std::string address(const Request& r) const {
        return r.conn != nullptr ? r.conn->address : "?";
    }

    // routes.cpp: a request whose head and body were taken.
    MHD_Result route(MHD_Connection* mhd, Request& r, const std::string& url,
                     const std::string& method);

    // credentials.cpp
    // A refusal anyone can provoke without credentials: counted against the
    // address, and logged in full only when the guard says so, so that a
    // flood of them is a summary line, not a line each.
    void refused(const Request& r, const std::string& line);
    MHD_Result throttled(MHD_Connection* mhd, Request& r, std::chrono::milliseconds left);
    // The Basic credentials of a request when --web-config names users: an
    // answer that refuses it, or none (authorized, or a check under way).
    std::optional<MHD_Result> check_password(MHD_Connection* mhd, Request& r);
    // The run's bearer token of a request to `route` ("control", "reload"):
    // an answer that refuses it (throttled, or without the token), or none.
    std::optional<MHD_Result> check_token(MHD_Connection* mhd, Request& r,
                                          const std::string& route);
    // The refusal of a request without the run's bearer token.
    std::optional<ControlAnswer> bearer_refusal(MHD_Connection* mhd) const;

    // control_routes.cpp
    MHD_Result control(MHD_Connection* mhd, Request& r);
    // POST /-/reload: the run reloads on its own thread; the connection
    // waits for how it went on a worker.
    MHD_Result reload(MHD_Connection* mhd, Request& r);
    MHD_Result control_answer(MHD_Connection* mhd, Request& r, const ControlAnswer& a,
                              bool log = true);
    // A command's answer (control or reload): never cached; a 401 names the
    // scheme it asks for.
    MHD_Result command_answer(MHD_Connection* mhd, Request& r, const ControlAnswer& a);
    // On a worker: the unit's answer to an offered command.
    ControlAnswer await_unit(const ControlTarget& target, const ControlRequest& request,
                             const std::string& what, std::chrono::milliseconds wait);

    MetricsSink& metrics_;
    HttpSettings settings_;
    std::mutex targets_mutex_;  // settings_.targets, which a reload replaces
    AuthGuard guard_;
    MHD_Daemon* daemon_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Connections conns_;
    std::list<Worker> workers_;
    std::map<std::string, std::string> verified_;  // user: the password last found right
};

}  // namespace tool
