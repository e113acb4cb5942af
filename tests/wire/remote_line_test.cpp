// Lines behind a serial device server, in process: the addresses a --port
// may give, a connection that finds nobody, and the RFC 2217 client against
// a small Telnet peer of the test's own on 127.0.0.1 that negotiates as told
// and checks what crosses.
#include "host/wire/rfc2217.h"
#include "host/wire/tcp_line.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253,
                       DONT = 254, COMPORT = 44, ECHO = 1;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// --- Addresses ----------------------------------------------------------------

TEST(RemoteAddress, TakesWhatADeviceServerIsReachedBy) {
    struct Case {
        const char* url;
        wire::RemoteKind kind;
        const char* host;
        const char* port;
    };
    for (const Case& c : {Case{"tcp://10.0.0.5:4001", wire::RemoteKind::Tcp, "10.0.0.5", "4001"},
                          Case{"rfc2217://gw-3.plant:2217", wire::RemoteKind::Rfc2217,
                               "gw-3.plant", "2217"},
                          Case{"tcp://[::1]:65535", wire::RemoteKind::Tcp, "::1", "65535"}}) {
        const wire::RemoteAddress a = wire::parse_remote(c.url);
        EXPECT_EQ(a.kind, c.kind) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.url, c.url);
    }
}

TEST(RemoteAddress, RefusesWhatNamesNoServer) {
    struct Case {
        const char* url;
        const char* says;
    };
    for (const Case& c : {Case{"udp://1.2.3.4:5", "not a line this tool reaches"},
                          Case{"tcp://1.2.3.4", "no port"},
                          Case{"tcp://:4001", "no host"},
                          Case{"tcp://host:0", "from 1 to 65535"},
                          Case{"tcp://host:65536", "from 1 to 65535"},
                          Case{"tcp://host:12ab", "from 1 to 65535"},
                          Case{"tcp://::1:4001", "brackets"},
                          Case{"tcp://[::1:4001", "closing ']'"},
                          Case{"tcp://a b:4001", "character"}}) {
        try {
            wire::parse_remote(c.url);
            ADD_FAILURE() << c.url << " taken";
        } catch (const wire::SerialError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.url << ": " << e.what();
        }
    }
}

TEST(TcpLine, ARefusedConnectionSaysSoInTheSystemsWords) {
    // A port that was just listened on and closed: nobody is there now.
    std::string bound;
    { const wire::Fd l = wire::listen_tcp("127.0.0.1:0", bound); }
    const std::string url = "tcp://" + bound;
    try {
        wire::connect_tcp(wire::parse_remote(url), {1000, 1000, nullptr});
        FAIL() << "connected to nobody";
    } catch (const wire::ConnectError& e) {
        EXPECT_EQ(std::string(e.what()), url + ": cannot connect: Connection refused");
    }
}

TEST(TcpLine, AServerClosingIsALostLineWithItsReason) {
    std::string bound;
    const wire::Fd listener = wire::listen_tcp("127.0.0.1:0", bound);
    wire::TcpChannel channel(wire::connect_tcp(wire::parse_remote("tcp://" + bound), {}));
    wire::Fd peer = wire::accept_client(listener.get(), 2000);
    ASSERT_TRUE(peer);
    const Bytes sent = bytes({0x7E, 0xFF, 0x00, 0x0D});
    ASSERT_EQ(::send(peer.get(), sent.data(), sent.size(), 0), 4);
    std::uint8_t buf[16];
    const wire::ReadResult r = channel.read_some(buf, sizeof buf, 2000);
    ASSERT_EQ(r.status, wire::ReadStatus::Data);
    EXPECT_EQ(Bytes(buf, buf + r.count), sent) << "raw TCP carries every byte as it is";
    peer.close();
    const wire::ReadResult closed = channel.read_some(buf, sizeof buf, 2000);
    EXPECT_EQ(closed.status, wire::ReadStatus::Closed);
    EXPECT_EQ(channel.error_text(closed.error), "connection closed by the server");
}

// --- The Telnet client's state, byte by byte -----------------------------------

TEST(TelnetClient, UndoublesDataAndAnswersOnlyWhatChangesAnOption) {
    wire::telnet::ClientState s;
    const Bytes greeting = s.greeting();
    EXPECT_EQ(greeting, bytes({IAC, WILL, COMPORT, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC,
                               DO, 3}));
    struct Case {
        const char* what;
        Bytes in, data, reply;
    };
    const Case cases[] = {
        {"a doubled 0xFF is one data byte", bytes({'~', IAC, IAC, '0'}), bytes({'~', 0xFF, '0'}), {}},
        {"the server taking what we offered owes no answer", bytes({IAC, DO, COMPORT, IAC, WILL, 0}),
         {}, {}},
        {"an option we do not want is declined", bytes({IAC, WILL, ECHO, IAC, DO, 24}), {},
         bytes({IAC, DONT, ECHO, IAC, WONT, 24})},
        {"a go-ahead and a no-op carry nothing", bytes({'a', IAC, 249, 'b', IAC, 241, 'c'}),
         bytes({'a', 'b', 'c'}), {}},
        {"a notification is not data, and its 0xFF is undoubled",
         bytes({'x', IAC, SB, COMPORT, 107, IAC, IAC, IAC, SE, 'y'}), bytes({'x', 'y'}), {}},
    };
    for (const Case& c : cases) {
        Bytes data, reply;
        s.feed(c.in.data(), c.in.size(), data, reply);
        EXPECT_EQ(data, c.data) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
    }
    EXPECT_EQ(s.com_port(), true);
    EXPECT_EQ(*s.answer(wire::telnet::kNotifyModemState), bytes({0xFF}));
}

TEST(TelnetClient, ASubnegotiationSplitAcrossReadsIsOneAnswer) {
    wire::telnet::ClientState s;
    s.greeting();
    const Bytes in = bytes({IAC, SB, COMPORT, 101, 0x00, 0x00, 0x4B, 0x00, IAC, SE, '~'});
    Bytes data, reply;
    for (const std::uint8_t b : in) s.feed(&b, 1, data, reply);
    ASSERT_TRUE(s.answer(wire::telnet::kSetBaudRate).has_value());
    EXPECT_EQ(*s.answer(wire::telnet::kSetBaudRate), bytes({0, 0, 0x4B, 0}));
    EXPECT_EQ(data, bytes({'~'}));
}

TEST(TelnetClient, NotificationsCountLineErrorsAndHoldSending) {
    wire::telnet::ClientState s;
    Bytes data, reply;
    const auto feed = [&](const Bytes& b) { s.feed(b.data(), b.size(), data, reply); };
    feed(bytes({IAC, SB, COMPORT, 106, 0x60, IAC, SE}));  // shift registers empty: no error
    EXPECT_EQ(s.line_errors(), 0u);
    feed(bytes({IAC, SB, COMPORT, 106, 0x08, IAC, SE}));  // framing error
    EXPECT_EQ(s.line_errors(), 1u);
    feed(bytes({IAC, SB, COMPORT, 108, IAC, SE}));
    EXPECT_TRUE(s.suspended());
    feed(bytes({IAC, SB, COMPORT, 109, IAC, SE}));
    EXPECT_FALSE(s.suspended());
    // A subnegotiation longer than any the option has is dropped whole,
    // and what follows it is data again.
    Bytes huge = bytes({IAC, SB, COMPORT, 101});
    huge.insert(huge.end(), 500, 0x01);
    huge.insert(huge.end(), {IAC, SE, 'z'});
    feed(huge);
    EXPECT_FALSE(s.answer(wire::telnet::kSetBaudRate).has_value());
    EXPECT_EQ(data, bytes({'z'}));
    EXPECT_TRUE(reply.empty());
}

// --- The client against a Telnet peer -------------------------------------------

// A device server's Telnet side, as little as the test needs: it reads the
// client's commands with a parser of its own, answers the COM-PORT-OPTION
// as `mode` says, records the settings and the data it got, and sends
// `to_client` (already escaped) once the settings are answered.
class TelnetPeer {
public:
    enum Mode { Accept, RefuseOption, SlowerBaud, Silent, Flood };

    TelnetPeer(Mode mode, Bytes to_client) : mode_(mode), to_client_(std::move(to_client)) {
        listener_ = wire::listen_tcp("127.0.0.1:0", bound_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TelnetPeer() {
        done_ = true;
        thread_.join();
    }
    std::string url() const { return "rfc2217://" + bound_; }

    // What the client asked, by COM-PORT-OPTION command; the line's bytes
    // the client sent, undoubled.
    std::vector<Bytes> commands = std::vector<Bytes>(13);
    Bytes data;
    std::atomic<bool> data_done{false};
    std::size_t data_wanted = 0;

private:
    void send(const Bytes& b) { ::send(client_.get(), b.data(), b.size(), MSG_NOSIGNAL); }

    void on_command(std::uint8_t verb, std::uint8_t opt) {
        // A flood: the line's bytes, far more than a line holds, and no answer.
        if (verb == WILL && opt == COMPORT && mode_ == Flood) send(Bytes(1 << 16, 'x'));
        if (verb == WILL && opt == COMPORT && mode_ != Silent && mode_ != Flood)
            send(bytes({IAC, mode_ == RefuseOption ? DONT : DO, COMPORT}));
    }
    void on_sub(const Bytes& sub) {
        if (sub.size() < 2 || sub[0] != COMPORT || sub[1] > 12) return;
        commands[sub[1]] = Bytes(sub.begin() + 2, sub.end());
        Bytes value = commands[sub[1]];
        if (sub[1] == 1 && mode_ == SlowerBaud) value = bytes({0, 0, 0x25, 0x80});  // 9600
        Bytes answer = bytes({IAC, SB, COMPORT, sub[1] + 100});
        for (std::uint8_t b : value) {
            answer.push_back(b);
            if (b == IAC) answer.push_back(IAC);
        }
        answer.insert(answer.end(), {IAC, SE});
        // A notification first, as a server may send one at any time.
        if (sub[1] == 4) answer.insert(answer.end(), {IAC, SB, COMPORT, 106, 0x60, IAC, SE});
        send(answer);
        if (sub[1] == 4) send(to_client_);
    }

    void serve() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_ && !client_ && std::chrono::steady_clock::now() < end)
            client_ = wire::accept_client(listener_.get(), 50);
        enum { Data, Iac, Verb, Sub, SubIac } state = Data;
        std::uint8_t verb = 0;
        Bytes sub;
        while (!done_ && client_ && std::chrono::steady_clock::now() < end) {
            std::uint8_t buf[256];
            const wire::ReadResult r = wire::read_some(client_.get(), buf, sizeof buf, 50);
            if (r.status == wire::ReadStatus::Closed) break;
            for (std::size_t i = 0; i < r.count; ++i) {
                const std::uint8_t b = buf[i];
                switch (state) {
                    case Data:
                        if (b == IAC) state = Iac;
                        else data.push_back(b);
                        break;
                    case Iac:
                        if (b == IAC) { data.push_back(IAC); state = Data; }
                        else if (b == SB) { sub.clear(); state = Sub; }
                        else if (b >= WILL) { verb = b; state = Verb; }
                        else state = Data;
                        break;
                    case Verb: on_command(verb, b); state = Data; break;
                    case Sub:
                        if (b == IAC) state = SubIac;
                        else sub.push_back(b);
                        break;
                    case SubIac:
                        if (b == IAC) { sub.push_back(IAC); state = Sub; }
                        else { if (b == SE) on_sub(sub); state = Data; }
                        break;
                }
            }
            if (data_wanted != 0 && data.size() >= data_wanted) data_done = true;
        }
    }

    Mode mode_;
    Bytes to_client_;
    std::string bound_;
    wire::Fd listener_;
    wire::Fd client_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

wire::Fd connect_to(const TelnetPeer& peer) {
    return wire::connect_tcp(wire::parse_remote(peer.url()), {2000, 2000, nullptr});
}

TEST(Rfc2217, SetsTheLineAtConnectAndCarriesEveryByteBothWays) {
    // The line's bytes as the server sends them: 0xFF doubled, a Telnet
    // no-op and a line-state notification among them.
    TelnetPeer peer(TelnetPeer::Accept,
                    bytes({'~', IAC, IAC, 0x00, IAC, 241, 0x0D, IAC, SB, COMPORT, 106, 0x02, IAC,
                           SE, 0x0A, IAC, IAC}));
    const Bytes out = bytes({'~', 0xFF, 0xFF, 0x01, 0xFF});
    peer.data_wanted = out.size();
    wire::LineSettings settings;
    settings.baud = 19200;
    settings.parity = wire::Parity::Even;
    settings.stop_bits = 2;
    wire::Rfc2217Channel channel(connect_to(peer), settings, peer.url(), 3000);

    Bytes got;
    std::uint8_t buf[4];  // smaller than what came: the rest waits for the next read
    for (int i = 0; i < 20 && got.size() < 6; ++i) {
        const wire::ReadResult r = channel.read_some(buf, sizeof buf, 200);
        ASSERT_NE(r.status, wire::ReadStatus::Closed);
        got.insert(got.end(), buf, buf + r.count);
    }
    EXPECT_EQ(got, bytes({'~', 0xFF, 0x00, 0x0D, 0x0A, 0xFF}));
    EXPECT_EQ(channel.line_errors(), 1u);

    int error = 0;
    ASSERT_TRUE(channel.write_all(out.data(), out.size(), 1000, &error)) << error;
    test_support::wait_until([&] { return peer.data_done.load(); }, std::chrono::seconds(2),
                             "the server to take the data");
    EXPECT_EQ(peer.data, out) << "every 0xFF doubled on the way, undoubled by the server";
    EXPECT_EQ(peer.commands[1], bytes({0x00, 0x00, 0x4B, 0x00}));  // 19200, high byte first
    EXPECT_EQ(peer.commands[2], bytes({8}));
    EXPECT_EQ(peer.commands[3], bytes({3}));  // even
    EXPECT_EQ(peer.commands[4], bytes({2}));
    EXPECT_EQ(peer.commands[5], bytes({1}));  // no flow control
}

TEST(Rfc2217, AQuietLineGivesNothingAndTimesOut) {
    TelnetPeer peer(TelnetPeer::Accept, {});
    wire::Rfc2217Channel channel(connect_to(peer), wire::LineSettings{}, peer.url(), 3000);
    std::uint8_t buf[16];
    EXPECT_EQ(channel.drain_input(buf, sizeof buf), 0u);
    EXPECT_EQ(channel.read_some(buf, sizeof buf, 50).status, wire::ReadStatus::Timeout);
}

TEST(Rfc2217, AServerThatWillNotCarryTheLineAsAskedSaysWhatInOneLine) {
    struct Case {
        TelnetPeer::Mode mode;
        bool refused;  // RemoteRefused, else ConnectError
        const char* says;
    };
    for (const Case& c :
         {Case{TelnetPeer::RefuseOption, true, ": the server refuses the COM-PORT-OPTION"},
          Case{TelnetPeer::SlowerBaud, true,
               ": the server does not take 19200 baud (it answered 9600)"},
          Case{TelnetPeer::Silent, false, ": no answer to the COM-PORT-OPTION within 300 ms"},
          Case{TelnetPeer::Flood, false,
               ": the server sent more than 4096 bytes of the line's data before the line was "
               "set up"}}) {
        TelnetPeer peer(c.mode, {});
        wire::LineSettings settings;
        try {
            wire::Rfc2217Channel channel(connect_to(peer), settings, peer.url(), 300);
            ADD_FAILURE() << c.says << ": negotiated";
        } catch (const wire::RemoteRefused& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(peer.url() + c.says, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        } catch (const wire::ConnectError& e) {
            EXPECT_FALSE(c.refused) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(peer.url() + c.says, 0), 0u) << e.what();
        }
    }
}

}  // namespace
