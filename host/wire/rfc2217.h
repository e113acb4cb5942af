// A line behind a Telnet server with the COM-PORT-OPTION (RFC 2217): the
// server sets its serial port as the client asks and carries its bytes over
// the Telnet connection.
//
// What this client does:
// - At connect it offers the COM-PORT-OPTION and asks for BINARY both ways
//   (so that no CR/NUL rewriting touches the line's bytes) and for
//   SUPPRESS-GO-AHEAD; every other option the server offers or asks for is
//   declined, once.
// - Once the server accepts the option it sets the baud rate, 8 data bits,
//   the parity, the stop bits and no flow control, and asks to be told of
//   line errors (overrun, parity, framing, break) only, no modem-state
//   changes. A server that declines the option, or answers a setting with
//   another value than the one asked for, refuses the line (RemoteRefused);
//   one that does not answer within the time limit is not reached
//   (ConnectError), nor is one that sends more of the line's bytes before
//   the line is set up than a serial port's input buffer holds.
// - 0xFF in the line's bytes is doubled going out and undoubled coming in;
//   Telnet commands and the server's notifications never reach the line's
//   bytes. Line-error notifications are counted; a flow-control suspend
//   holds back what we send until the server resumes (or the write's time
//   runs out).
#pragma once

#include "host/wire/channel.h"
#include "host/wire/serial.h"
#include "host/wire/tcp_line.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire::telnet {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION commands, client to server; the server's answer to each
// is the command plus kServerOffset.
enum ComPortCommand : std::uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// Line-state bits the server reports.
constexpr std::uint8_t kLineErrors = 0x1E;  // overrun, parity, framing, break

// The value of SET-PARITY and SET-STOPSIZE for our settings.
std::uint8_t parity_value(Parity p);

// `bytes` with every 0xFF doubled, appended to `out`.
void escape(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out);

// IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
std::vector<std::uint8_t> com_port_command(std::uint8_t command,
                                           const std::vector<std::uint8_t>& value);

// The client's side of a Telnet connection, byte by byte: the line's bytes
// out of what the server sent, the answers owed to its negotiation, and
// what it said of the COM-PORT-OPTION.
class ClientState {
public:
    // What we offer and ask for at connect.
    std::vector<std::uint8_t> greeting();

    // Takes what the server sent: the line's bytes are appended to `data`,
    // the Telnet answers owed to `reply`.
    void feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
              std::vector<std::uint8_t>& reply);

    // Whether the server took the COM-PORT-OPTION; nullopt until it said.
    std::optional<bool> com_port() const { return com_port_; }
    // The server's answer to a COM-PORT-OPTION command (1 to 12): its
    // value, high byte first; nullopt until it came.
    const std::optional<std::vector<std::uint8_t>>& answer(std::uint8_t command) const {
        return answers_[command < kAnswers ? command : 0];
    }
    void forget_answer(std::uint8_t command) {
        if (command < kAnswers) answers_[command].reset();
    }
    bool suspended() const { return suspended_; }
    // Line-error notifications the server sent.
    std::uint64_t line_errors() const { return line_errors_; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    static constexpr std::size_t kAnswers = 13;
    static constexpr std::size_t kMaxSub = 64;

    void option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t>& reply);
    void subnegotiation();
    static bool wanted(std::uint8_t opt) {
        return opt == kBinary || opt == kSuppressGoAhead || opt == kComPort;
    }

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    bool sub_too_long_ = false;
    // Per option: what we do (WILL) and what the server does (DO asked of it).
    bool we_will_[256] = {};
    bool they_will_[256] = {};
    std::optional<bool> com_port_;
    std::optional<std::vector<std::uint8_t>> answers_[kAnswers];
    bool suspended_ = false;
    std::uint64_t line_errors_ = 0;
};

}  // namespace wire::telnet

namespace wire {

// A connected Telnet socket with the serial settings negotiated.
class Rfc2217Channel : public Channel {
public:
    // Negotiates within `timeout_ms`; throws RemoteRefused or ConnectError,
    // each naming `url`.
    Rfc2217Channel(Fd fd, const LineSettings& settings, const std::string& url, int timeout_ms,
                   bool (*stop)() = nullptr);

    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override;
    ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override;
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override;
    std::string error_text(int error) const override { return connection_error_text(error); }

    std::uint64_t line_errors() const { return state_.line_errors(); }

private:
    // Reads once (up to timeout_ms) and decodes; the line's bytes go to
    // pending_. Closed on a failure, Data when anything came at all.
    ReadResult pump(int timeout_ms);
    std::size_t take(std::uint8_t* buf, std::size_t cap);
    void negotiate(const LineSettings& settings, const std::string& url, int timeout_ms,
                   bool (*stop)());

    Fd fd_;
    telnet::ClientState state_;
    std::vector<std::uint8_t> pending_;  // the line's bytes decoded, not read yet
    std::vector<std::uint8_t> reply_;
};

}  // namespace wire
