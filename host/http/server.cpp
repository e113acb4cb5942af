#include "host/common/std_streams.h"
#include "host/http/server_impl.h"

#include <unistd.h>

namespace tool {

int StatusServer::Impl::start() {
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
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(2 * kMaxHead + 4 * kMaxBody),
         nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_request_line), this},
    };
    if (settings_.web.tls()) {
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings_.web.key_pem.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.web.cert_pem.c_str())});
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

void StatusServer::Impl::set_targets(std::vector<ControlTarget> targets) {
    const std::lock_guard<std::mutex> lock(targets_mutex_);
    settings_.targets = std::move(targets);
}

void StatusServer::Impl::stop() {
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

// The serving loop: the library's work, then the deadlines, the workers
// that are done and the summaries due.
void StatusServer::Impl::loop() {
    Clock::time_point stop_by{};
    auto next_summary = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        MHD_run_wait(daemon_, 50);
        const auto now = Clock::now();
        if (settings_.web.tls()) conns_.ack_handshakes();
        conns_.enforce_deadlines(now);
        reap_workers(false);
        if (now >= next_summary) {
            for (const std::string& line : guard_.summaries(now)) run_note(line);
            conns_.log_summary(now, false);
            next_summary = now + std::chrono::seconds(1);
        }
        if (stopping_) {
            if (stop_by == Clock::time_point{}) stop_by = now + std::chrono::seconds(1);
            if (workers_.empty() && (!conns_.answering() || now >= stop_by)) break;
            if (now >= stop_by + std::chrono::seconds(4)) break;
        }
    }
    conns_.log_summary(Clock::now(), true);
}

void StatusServer::Impl::reap_workers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->job->finished) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool StatusServer::Impl::defer(MHD_Connection* mhd, Request& r, std::function<void(Job&)> work) {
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

MHD_Result StatusServer::Impl::on_accept(void* cls, const sockaddr* addr, socklen_t) {
    return static_cast<Impl*>(cls)->conns_.admit(address_text(addr, false)) ? MHD_YES : MHD_NO;
}

void StatusServer::Impl::on_connection(void* cls, MHD_Connection* mhd, void** socket_context,
                                       MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        self->conns_.opened(mhd, socket_context);
    else
        self->conns_.closed(mhd, socket_context);
}

void* StatusServer::Impl::on_request_line(void*, const char* target, MHD_Connection* mhd) {
    auto* r = new Request;
    r->target_size = std::strlen(target);
    r->conn = Connections::of(mhd);
    if (r->conn != nullptr) {
        if (r->conn->phase == Phase::Idle) r->conn->since = Clock::now();
        r->conn->phase = Phase::Head;
    }
    return r;
}

void StatusServer::Impl::on_completed(void*, MHD_Connection* mhd, void** con_cls,
                                      MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*con_cls);
    *con_cls = nullptr;
    if (Conn* c = Connections::of(mhd)) {
        c->phase = Phase::Idle;
        c->since = Clock::now();
    }
}

MHD_Result StatusServer::Impl::on_handle(void* cls, MHD_Connection* mhd, const char* url,
                                         const char* method, const char*, const char* upload,
                                         std::size_t* upload_size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*con_cls);
    if (r == nullptr) {
        r = new Request;
        r->conn = Connections::of(mhd);
        *con_cls = r;
    }
    return self->handle(mhd, *r, url, method, upload, upload_size);
}

StatusServer::StatusServer(MetricsSink& metrics, HttpSettings settings)
    : impl_(std::make_unique<Impl>(metrics, std::move(settings))) {}

StatusServer::~StatusServer() { impl_->stop(); }

int StatusServer::start() { return impl_->start(); }

void StatusServer::set_targets(std::vector<ControlTarget> targets) {
    impl_->set_targets(std::move(targets));
}

void StatusServer::stop() { impl_->stop(); }

}  // namespace tool
