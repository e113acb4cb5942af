// Lines reached through a serial device server: tcp://HOST:PORT, a raw TCP
// connection whose bytes are the line's bytes, and rfc2217://HOST:PORT, a
// Telnet connection with the COM-PORT-OPTION (rfc2217.h).
//
// The host name is resolved at every connection (a device server's address
// may change), on a thread of its own so that a stuck resolver costs at most
// the connection's time limit. A connection has TCP keepalive with short
// settings and a limit on unacknowledged data, so that a half-open link (a
// server that lost power, a cable pulled at the far side) fails within
// seconds instead of looking like a silent unit for hours.
#pragma once

#include "host/wire/channel.h"
#include "host/wire/serial.h"

#include <string>

namespace wire {

// A server that could not be reached: no such host, refused, unreachable,
// no answer in time. Worth trying again later.
class ConnectError : public SerialError {
public:
    using SerialError::SerialError;
};

// A server reached that will not carry the line as asked (RFC 2217: the
// option or a setting refused). Trying again changes nothing until someone
// changes the server's configuration.
class RemoteRefused : public LineUnusable {
public:
    using LineUnusable::LineUnusable;
};

enum class RemoteKind { Tcp, Rfc2217 };

struct RemoteAddress {
    RemoteKind kind = RemoteKind::Tcp;
    std::string host;  // a name or an address, IPv6 without its brackets
    std::string port;  // 1 to 65535, as digits
    std::string url;   // as given: how the line is named everywhere
};

// Whether a --port names a remote line (it has a scheme, "xxx://").
bool is_remote(const std::string& port);

// tcp://HOST:PORT or rfc2217://HOST:PORT, HOST a name, an IPv4 address or a
// bracketed IPv6 one; throws SerialError with a line saying what is wrong
// (without the URL, which the caller shows as it shows a user's text).
RemoteAddress parse_remote(const std::string& url);

// How long the steps of a connection may take.
struct ConnectLimits {
    int resolve_ms = 5000;
    int connect_ms = 5000;
    // Called between waits: true gives up at once.
    bool (*stop)() = nullptr;
};

// Resolves the host and connects to the first address that answers; the
// socket is non-blocking with keepalive set. Throws ConnectError.
Fd connect_tcp(const RemoteAddress& address, const ConnectLimits& limits);

// Like wire::write_all on a socket, without SIGPIPE.
bool send_all(int fd, const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error);

// The system's text for a socket's failure; 0 is the server closing.
std::string connection_error_text(int error);

// A listening socket at ADDRESS:PORT (a numeric address, IPv6 in brackets;
// port 0 for any free one) for the simulator's --listen-tcp; `bound` is set
// to where it listens. Throws SerialError.
Fd listen_tcp(const std::string& address_port, std::string& bound);

// The next client of a listening socket, waiting up to timeout_ms; an empty
// Fd when none came. The client's socket is non-blocking.
Fd accept_client(int listen_fd, int timeout_ms);

// A raw TCP connection: the line's bytes both ways, unchanged.
class TcpChannel : public Channel {
public:
    explicit TcpChannel(Fd fd) : fd_(std::move(fd)) {}
    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override {
        return send_all(fd_.get(), bytes, n, timeout_ms, error);
    }
    ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override {
        return wire::read_some(fd_.get(), buf, cap, timeout_ms);
    }
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override {
        return wire::drain_input(fd_.get(), buf, cap);
    }
    std::string error_text(int error) const override { return connection_error_text(error); }

private:
    Fd fd_;
};

}  // namespace wire
