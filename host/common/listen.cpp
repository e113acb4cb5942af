#include "host/common/listen.h"

#include "host/common/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tool {

namespace {

// User text in a message is cut to this many bytes.
constexpr std::size_t kShown = 64;

}  // namespace

ListenAddress parse_listen_address(const std::string& option, const std::string& text,
                                   int example) {
    const std::string e = std::to_string(example);
    const auto bad = [&](const std::string& why) {
        return UserError(option + " " + shown(text, kShown) + ": " + why +
                         " (give [ADDR:]PORT, e.g. " + e + " or 0.0.0.0:" + e + ")");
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

ListenSocket listen_socket(const ListenAddress& l, const std::string& option, int backlog) {
    const std::string where =
        option + " " + l.host + ":" + std::to_string(l.port) + ": cannot listen";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc =
            ::getaddrinfo(l.host.c_str(), std::to_string(l.port).c_str(), &hints, &found);
        rc != 0)
        throw UserError(where + ": " + ::gai_strerror(rc));
    ListenSocket s;
    int err = 0;
    for (addrinfo* a = found; a != nullptr && s.fd < 0; a = a->ai_next) {
        s.fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s.fd < 0) {
            err = errno;
            continue;
        }
        // SO_REUSEADDR only: SO_REUSEPORT would let a second run share the
        // port and split the clients between them.
        const int yes = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(s.fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd, backlog) != 0) {
            err = errno;
            ::close(s.fd);
            s.fd = -1;
            continue;
        }
        s.v6 = a->ai_family == AF_INET6;
    }
    ::freeaddrinfo(found);
    if (s.fd < 0) throw UserError(where + (err != 0 ? std::string(": ") + std::strerror(err) : ""));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return s;
}

}  // namespace tool
