#include "host/modbus/server.h"

#include "host/common/std_streams.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tool::modbus {

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive probes: a peer that went away without a word is found within
// about 10 + 3 * 5 seconds of silence; an answer it never acknowledges
// closes the connection after 20 seconds.
void keep_alive(int fd) {
    const int yes = 1, idle = 10, interval = 5, probes = 3;
    const unsigned user_timeout_ms = 20000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

struct Client {
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    Clock::time_point last{};                // of its last whole request, or its connection
    std::optional<Clock::time_point> begun;  // the first byte of a request not yet whole
};

}  // namespace

class Server::Impl : public Commands {
public:
    Impl(ModbusSink& sink, Service service, ListenAddress where, ServerLimits limits)
        : sink_(sink), service_(std::move(service)), where_(std::move(where)), limits_(limits) {}

    ~Impl() { stop(); }

    int start() {
        const ListenSocket s = listen_socket(where_, "--modbus", 64);
        listen_fd_ = s.fd;
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            ::close(listen_fd_);
            throw UserError("--modbus: cannot make the server's wake-up descriptor");
        }
        thread_ = std::thread([this] { loop(); });
        return s.port;
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
        for (Client& c : clients_) ::close(c.fd);
        clients_.clear();
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

    Clock::time_point clock_now() const { return limits_.clock ? limits_.clock() : Clock::now(); }

    ServerCounts counts() const {
        const std::lock_guard<std::mutex> lock(counts_mutex_);
        return counts_;
    }

    // Commands, on the server's thread.
    bool offer(const ServedUnit& unit, const ControlRequest& request) override {
        if (unit.inbox->offer(request) == ControlInbox::Offer::Busy) return false;
        sink_.offered(unit.info, static_cast<std::uint16_t>(request.code));
        run_note("modbus: command for unit " + unit.info->label() + ": " + request.text);
        return true;
    }

private:
    template <typename Change>
    void count(Change&& change) {
        const std::lock_guard<std::mutex> lock(counts_mutex_);
        change(counts_);
        counts_.clients = static_cast<unsigned>(clients_.size());
    }

    void loop() {
        std::vector<pollfd> fds;
        while (!stopping_) {
            fds.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const Client& c : clients_)
                fds.push_back(
                    {c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(next_deadline_ms()));
            if (n < 0 && errno != EINTR) break;
            if (stopping_) break;
            // Clients first: what they sent is answered before anyone is evicted.
            std::size_t i = 2;
            for (auto it = clients_.begin(); it != clients_.end(); ++i) {
                const short ev = fds[i].revents;
                bool keep = true;
                if (ev & (POLLIN | POLLHUP | POLLERR)) keep = receive(*it);
                if (keep && (ev & POLLOUT)) keep = send_out(*it);
                it = keep ? std::next(it) : close(it);
            }
            if (fds[1].revents & POLLIN) accept_all();
            expire();
        }
    }

    long next_deadline_ms() const {
        if (clients_.empty()) return -1;
        const auto now = clock_now();
        auto next = now + limits_.idle;
        for (const Client& c : clients_) {
            next = std::min(next, c.last + limits_.idle);
            if (c.begun) next = std::min(next, *c.begun + limits_.request);
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        return std::max<long>(ms, 0);
    }

    std::list<Client>::iterator close(std::list<Client>::iterator it) {
        ::close(it->fd);
        it = clients_.erase(it);
        count([](ServerCounts&) {});
        return it;
    }

    void accept_all() {
        for (unsigned k = 0; k < 64; ++k) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (clients_.size() >= limits_.max_clients && !evict_one()) {
                ::close(fd);
                count([](ServerCounts& c) { ++c.refused; });
                continue;
            }
            keep_alive(fd);
            Client c;
            c.fd = fd;
            c.last = clock_now();
            clients_.push_back(std::move(c));
            count([](ServerCounts& c) { ++c.accepted; });
        }
    }

    // Closes the client idle longest, unless every client is in the middle
    // of a request or asked one within the last second.
    bool evict_one() {
        const auto now = clock_now();
        auto oldest = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (!it->begun && it->out.empty() && now - it->last >= limits_.spared &&
                (oldest == clients_.end() || it->last < oldest->last))
                oldest = it;
        if (oldest == clients_.end()) return false;
        close(oldest);
        count([](ServerCounts& c) { ++c.evicted; });
        return true;
    }

    void expire() {
        const auto now = clock_now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            const bool late = (it->begun && now - *it->begun >= limits_.request) ||
                              (!it->begun && now - it->last >= limits_.idle);
            if (!late) {
                ++it;
                continue;
            }
            it = close(it);
            count([](ServerCounts& c) { ++c.timed_out; });
        }
    }

    // Reads what the client sent and answers each whole request; false
    // when the connection is to be closed.
    bool receive(Client& c) {
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.in.insert(c.in.end(), buf, buf + n);
        std::size_t used = 0;
        const auto now = clock_now();
        while (used < c.in.size()) {
            const std::optional<std::size_t> size =
                frame_size(c.in.data() + used, c.in.size() - used);
            if (!size) {
                count([](ServerCounts& k) { ++k.malformed; });
                return false;
            }
            if (*size == 0) break;
            answer(c, frame_at(c.in.data() + used, *size), now);
            used += *size;
            c.last = now;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
        if (c.in.empty())
            c.begun.reset();
        else if (used > 0 || !c.begun)
            c.begun = now;
        if (c.out.size() > limits_.max_unread) return false;
        return send_out(c);
    }

    void answer(Client& c, const Frame& f, Clock::time_point now) {
        const std::shared_ptr<const Snapshot> snapshot = sink_.snapshot();
        const Answer a = service_.answer(*snapshot, f.unit, f.pdu, f.pdu_size, now, *this);
        const std::vector<std::uint8_t> bytes = adu(f, a.pdu);
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        count([&](ServerCounts& k) {
            ++k.requests;
            if (a.exception != 0)
                ++k.exceptions[exception_index(static_cast<Exception>(a.exception))];
        });
    }

    bool send_out(Client& c) {
        while (!c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.out.erase(c.out.begin(), c.out.begin() + n);
        }
        return true;
    }

    ModbusSink& sink_;
    const Service service_;
    const ListenAddress where_;
    const ServerLimits limits_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::list<Client> clients_;  // the server's thread alone
    mutable std::mutex counts_mutex_;
    ServerCounts counts_;
};

Server::Server(ModbusSink& sink, Service service, ListenAddress where, ServerLimits limits)
    : impl_(std::make_unique<Impl>(sink, std::move(service), std::move(where), limits)) {}

Server::~Server() { impl_->stop(); }

int Server::start() { return impl_->start(); }
void Server::stop() { impl_->stop(); }
ServerCounts Server::counts() const { return impl_->counts(); }

}  // namespace tool::modbus
