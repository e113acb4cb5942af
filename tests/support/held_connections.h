// Clients of an HTTP server on this machine, over plain sockets so each can
// pick its loopback source address: connections held open the way a careless
// or hostile client holds them (sending nothing, half a request, a byte a
// second), and timed requests beside them. Every wait is bounded; the
// destructor closes what is still open.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace held {

using Clock = std::chrono::steady_clock;

// A connected socket from `source` (an IPv4 loopback address) to
// 127.0.0.1:port within `ms`, or -1.
inline int connect_from(const std::string& source, int port, int ms = 2000) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    if (ok && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = errno == EINPROGRESS && ::poll(&p, 1, ms) == 1 &&
             ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
        ::close(s);
        return -1;
    }
    return s;
}

// "127.0.1.N" for the n-th client that wants an address of its own.
inline std::string own_address(int n) {
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// True once the server closed `s` (or it failed); waits at most `ms`.
inline bool closed_by_server(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

class HeldConnections {
public:
    enum class Kind { Idle, HalfSent, ByteASecond };

    HeldConnections() = default;
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;
    ~HeldConnections() {
        for (const Held& h : held_) ::close(h.fd);
    }

    // Opens `count` connections of `kind`, each from `source`, or each from
    // an address of its own when `source` is empty. Returns how many connected.
    int open(Kind kind, int count, int port, const std::string& source = "") {
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = connect_from(source.empty() ? own_address(next_++) : source, port);
            if (fd < 0) continue;
            ++opened;
            held_.push_back({fd, kind, 0});
            if (kind == Kind::HalfSent) {
                const std::string part = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
                (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            }
        }
        return opened;
    }

    // One more byte of a request that never ends, on each byte-a-second one.
    void tick() {
        static const std::string slow = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 'a');
        for (Held& h : held_)
            if (h.kind == Kind::ByteASecond && h.sent < slow.size())
                if (::send(h.fd, slow.data() + h.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++h.sent;
    }

    // How many of `kind` the server has closed.
    int closed(Kind kind) const {
        int n = 0;
        for (const Held& h : held_)
            if (h.kind == kind && closed_by_server(h.fd, 0)) ++n;
        return n;
    }

    std::size_t size() const { return held_.size(); }

private:
    struct Held {
        int fd;
        Kind kind;
        std::size_t sent;
    };
    std::vector<Held> held_;
    int next_ = 0;
};

// What one request got: the status (0 if none came) and how long it took.
struct Answer {
    int status = 0;
    double ms = 0;
    std::string body;
};

// Reads one response from `s` (Content-Length bodies) within `deadline`.
inline Answer read_answer(int s, Clock::time_point started, Clock::time_point deadline) {
    Answer a;
    std::string in;
    std::size_t head_end = std::string::npos, want = 0;
    for (;;) {
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            std::string head = in.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t at = head.find("\r\ncontent-length:");
            want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
            if (in.size() > 12) a.status = std::atoi(in.c_str() + 9);
        }
        if (head_end != std::string::npos && in.size() >= head_end + want) {
            a.body = in.substr(head_end, want);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Answer{};
        char buf[16384];
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return Answer{};
        in.append(buf, static_cast<std::size_t>(n));
    }
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return a;
}

// GET `path` on a new connection from `source`, waiting at most `ms`.
inline Answer get_from(const std::string& source, int port, const std::string& path, int ms) {
    const auto started = Clock::now();
    const int s = connect_from(source, port);
    if (s < 0) return {};
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    Answer a;
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
        a = read_answer(s, started, started + std::chrono::milliseconds(ms));
    ::close(s);
    return a;
}

// `count` GETs of `path` one after the other on one kept-alive connection;
// the time of each, or fewer when one failed.
inline std::vector<double> keep_alive_times(int port, const std::string& path, int count) {
    std::vector<double> times;
    const int s = connect_from("127.0.0.1", port);
    if (s < 0) return times;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        const Answer a = read_answer(s, started, started + std::chrono::seconds(5));
        if (a.status == 0) break;
        times.push_back(a.ms);
    }
    ::close(s);
    return times;
}

}  // namespace held
