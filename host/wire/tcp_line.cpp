/*
 * Turns a remote line's URL into a connected socket and moves bytes over it under time limits.
 * parse_remote splits the text, connect_tcp passes the parts to resolve and then tries the
 * addresses found through connect_one, which sets the keepalive options before handing the socket
 * over. The waits in resolve and connect_one are cut into slices, so that a stop callback is heard
 * while nothing happens on the network. listen_tcp and accept_client are the serving side and give
 * an accepted client the same options. The sockets made here are non-blocking, so send_all pairs
 * its writes with poll and a deadline.
 */
#include "host/wire/tcp_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace wire {

namespace {

using Clock = std::chrono::steady_clock;

// Idle seconds before the first probe, seconds between probes, probes
// unanswered before the connection is given up: a dead peer of an idle
// connection is found within about 11 s. Data sent and not acknowledged for
// kUserTimeoutMs fails the connection as well, which covers a link that is
// busy when it dies.
constexpr int kKeepIdleS = 5;
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10000;
// The longest single wait in resolve and connect_one before the stop callback is asked again, so a
// stop is noticed within about 100 ms.
constexpr int kSliceMs = 100;

// The cast drops fractions, so 0.9 ms left counts as 0, which callers take as expired. A past
// deadline gives 0 as well, since poll would read a negative number as no limit.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Signs, spaces and the empty string fail, so std::stol finds digits in a string that passed.
// Callers also cap the length at 5 before converting, which rules out overflow.
bool digits_only(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// getaddrinfo's result, filled by the resolving thread, freed by whoever
// lets go of it last: the caller, or a thread that finished after the
// caller gave up.
struct Resolution {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    int sys_errno = 0;  // for EAI_SYSTEM
    addrinfo* result = nullptr;
    ~Resolution() {
        if (result != nullptr) freeaddrinfo(result);
    }
};

// Runs getaddrinfo on a detached thread and waits for it up to limits.resolve_ms. The call cannot
// be cancelled, so giving up just drops this side's reference and leaves the thread to finish with
// its own.
std::shared_ptr<Resolution> resolve(const RemoteAddress& a, const ConnectLimits& limits) {
    auto r = std::make_shared<Resolution>();
    // Host and port are copied and the shared pointer is held by value, because the thread may
    // outlive the caller and its RemoteAddress.
    const auto run = [r, host = a.host, port = a.port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* result = nullptr;
        const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        // errno belongs to the thread, so it is saved here, before locking can change it, for the
        // waiting thread to report.
        const int sys_errno = errno;
        const std::lock_guard<std::mutex> lock(r->mutex);
        r->status = status;
        r->sys_errno = sys_errno;
        r->result = result;
        r->done = true;
        r->done_cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error& e) {
        throw ConnectError(a.url + ": cannot resolve " + a.host + ": " + e.what());
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.resolve_ms);
    std::unique_lock<std::mutex> lock(r->mutex);
    while (!r->done) {
        if (limits.stop != nullptr && limits.stop())
            throw ConnectError(a.url + ": cannot resolve " + a.host + ": interrupted");
        const int left = remaining_ms(deadline);
        if (left == 0)
            throw ConnectError(a.url + ": cannot resolve " + a.host + ": no answer within " +
                               std::to_string(limits.resolve_ms) + " ms");
        r->done_cv.wait_for(lock, std::chrono::milliseconds(std::min(left, kSliceMs)));
    }
    if (r->status != 0)
        throw ConnectError(a.url + ": cannot resolve " + a.host + ": " +
                           (r->status == EAI_SYSTEM ? std::strerror(r->sys_errno)
                                                    : gai_strerror(r->status)));
    // The thread writes nothing after `done`, so the address list can be read without the lock for
    // as long as this pointer is held.
    return r;
}

void set_option(int fd, int level, int name, int value) {
    // A kernel without one of these still gets a working connection.
    ::setsockopt(fd, level, name, &value, sizeof value);
}

void keep_alive(int fd) {
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs));
    // A request is one small write: it goes at once.
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// One address: 0 and `out` set, or the errno of the failure (ETIMEDOUT when
// the deadline passed, EINTR when a stop was asked for).
int connect_one(const addrinfo& ai, Clock::time_point deadline, bool (*stop)(), Fd& out) {
    Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd) return errno;
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // A connect interrupted by a signal goes on in the background just like one in progress,
        // so both are waited for instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        for (;;) {
            if (stop != nullptr && stop()) return EINTR;
            const int left = remaining_ms(deadline);
            if (left == 0) return ETIMEDOUT;
            pollfd p{fd.get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, std::min(left, kSliceMs));
            if (n < 0 && errno != EINTR) return errno;
            if (n > 0) break;
        }
        // The socket turns writable when the attempt ends, whether it succeeded or failed;
        // SO_ERROR tells which.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
        if (error != 0) return error;
    }
    keep_alive(fd.get());
    out = std::move(fd);
    return 0;
}

}  // namespace

bool is_remote(const std::string& port) { return port.find("://") != std::string::npos; }

RemoteAddress parse_remote(const std::string& url) {
    RemoteAddress a;
    a.url = url;
    const std::size_t scheme_end = url.find("://");
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme == "tcp")
        a.kind = RemoteKind::Tcp;
    else if (scheme == "rfc2217")
        a.kind = RemoteKind::Rfc2217;
    else
        throw SerialError("not a line this tool reaches (tcp://HOST:PORT or "
                                "rfc2217://HOST:PORT, or a serial port's path)");
    const std::string rest = url.substr(scheme_end + 3);
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        // With `rest` as [::1]:4001 the bracket closes at 4, so the host is ::1, the colon is at 5
        // and the port is 4001.
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            throw SerialError("an IPv6 address needs its closing ']'");
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
        // Other text after ']' counts as no port. With nothing after it, colon equals rest.size()
        // and the same check below catches it.
        if (colon < rest.size() && rest[colon] != ':') colon = std::string::npos;
    } else {
        // The last colon splits off the port, so a colon left in the host means an IPv6 address
        // without brackets, whose last group would pass for a port. Without a colon the whole text
        // becomes the host, and the missing port is reported below.
        colon = rest.rfind(':');
        a.host = rest.substr(0, colon);
        if (a.host.find(':') != std::string::npos)
            throw SerialError("put an IPv6 address in brackets ([ADDRESS]:PORT)");
    }
    if (a.host.empty() || a.host.size() > 253)
        throw SerialError("no host (" + scheme + "://HOST:PORT)");
    // A colon can get here only from a bracketed address; '%' introduces an IPv6 zone, as in
    // fe80::1%eth0. The cast keeps isalnum defined for bytes above 127.
    for (const char c : a.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '%'))
            throw SerialError("the host holds a character no host name has");
    if (colon == std::string::npos || colon >= rest.size())
        throw SerialError("no port (" + scheme + "://HOST:PORT)");
    a.port = rest.substr(colon + 1);
    if (!digits_only(a.port) || a.port.size() > 5 || std::stol(a.port) < 1 ||
        std::stol(a.port) > 65535)
        throw SerialError("the port must be a number from 1 to 65535");
    return a;
}

// Resolving and connecting have separate limits: the connect deadline starts after the answer and
// is shared by the addresses, so a silent first one can use it up.
Fd connect_tcp(const RemoteAddress& a, const ConnectLimits& limits) {
    const std::shared_ptr<Resolution> r = resolve(a, limits);
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.connect_ms);
    // Reported if the list is empty; otherwise the last attempt's error takes its place.
    int error = EHOSTUNREACH;
    for (const addrinfo* ai = r->result; ai != nullptr; ai = ai->ai_next) {
        Fd fd;
        error = connect_one(*ai, deadline, limits.stop, fd);
        if (error == 0) return fd;
        if (error == ETIMEDOUT || error == EINTR) break;
    }
    if (error == ETIMEDOUT)
        throw ConnectError(a.url + ": cannot connect: no answer within " +
                           std::to_string(limits.connect_ms) + " ms");
    if (error == EINTR) throw ConnectError(a.url + ": cannot connect: interrupted");
    throw ConnectError(a.url + ": cannot connect: " + std::strerror(error));
}

// Sends first and polls when the socket's buffer is full, so timeout_ms limits the waiting over
// the whole call. On failure part of the bytes may already be sent; an n of 0 succeeds at once.
bool send_all(int fd, const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) {
    const auto failed = [error](int e) {
        if (error != nullptr) *error = e;
        return false;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
        const int left = remaining_ms(deadline);
        if (left == 0) return failed(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return failed(errno);
        // poll reports these without being asked. A hangup with no pending error becomes EPIPE,
        // since connection_error_text would read 0 as a close by the server.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            int e = 0;
            socklen_t len = sizeof e;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
            return failed(e != 0 ? e : EPIPE);
        }
    }
    return true;
}

Fd listen_tcp(const std::string& address_port, std::string& bound) {
    const std::size_t colon = address_port.rfind(':');
    if (colon == std::string::npos)
        throw SerialError("--listen-tcp: expected ADDRESS:PORT (127.0.0.1:4001)");
    std::string host = address_port.substr(0, colon);
    const std::string port = address_port.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!digits_only(port) || port.size() > 5 || std::stol(port) > 65535)
        throw SerialError("--listen-tcp: the port must be a number from 0 to 65535");
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    const auto port_n = htons(static_cast<std::uint16_t>(std::stol(port)));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port_n;
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_n;
        len = sizeof *v6;
    } else {
        throw SerialError("--listen-tcp: the address must be numeric (127.0.0.1 or [::1])");
    }
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw SerialError(std::string("--listen-tcp: cannot open a socket: ") + std::strerror(errno));
    // Has to come before bind: it lets the port be taken again while old connections on it linger
    // in TIME_WAIT.
    set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0)
        throw SerialError("--listen-tcp " + address_port + ": " + std::strerror(errno));
    // Asks for the address in use, since a port of 0 has been replaced by the one the kernel
    // picked.
    len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        bound = std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    } else {
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        bound = "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return fd;
}

Fd accept_client(int listen_fd, int timeout_ms) {
    pollfd p{listen_fd, POLLIN, 0};
    // A poll error counts as no client, like a timeout. If the client is gone again by the accept,
    // a non-blocking listening socket yields an error, and so an empty Fd, instead of a hang.
    if (::poll(&p, 1, timeout_ms) <= 0) return Fd();
    Fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client) keep_alive(client.get());
    return client;
}

std::string connection_error_text(int error) {
    if (error == 0) return "connection closed by the server";
    return std::strerror(error);
}

}  // namespace wire
