#include "host/wire/rfc2217.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

namespace wire::telnet {

std::uint8_t parity_value(Parity p) {
    switch (p) {
        case Parity::None: return 1;
        case Parity::Odd: return 2;
        case Parity::Even: return 3;
    }
    return 1;
}

void escape(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac) out.push_back(kIac);
    }
}

std::vector<std::uint8_t> com_port_command(std::uint8_t command,
                                           const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out{kIac, kSb, kComPort, command};
    escape(value.data(), value.size(), out);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

std::vector<std::uint8_t> ClientState::greeting() {
    // What we offer (WILL) and ask the server for (DO).
    static constexpr std::uint8_t kGreeting[][2] = {{kWill, kComPort},
                                                    {kWill, kBinary},
                                                    {kWill, kSuppressGoAhead},
                                                    {kDo, kBinary},
                                                    {kDo, kSuppressGoAhead}};
    // Sized once: growing it insert by insert is where GCC 12 at -O3 sees a
    // write past the end that cannot happen.
    std::vector<std::uint8_t> out;
    out.reserve(3 * std::size(kGreeting));
    for (const auto& [verb, opt] : kGreeting) {
        (verb == kWill ? we_will_ : they_will_)[opt] = true;
        out.insert(out.end(), {kIac, verb, opt});
    }
    return out;
}

// Each side's option is on or off as last said; an answer goes out only
// when a request changes it, so that two peers cannot loop (a peer answers
// nothing to a refusal of what it already has off). What we do not want is
// declined every time it is asked for: declining changes nothing either.
void ClientState::option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t>& reply) {
    switch (verb) {
        case kDo:
            if (!wanted(opt)) {
                reply.insert(reply.end(), {kIac, kWont, opt});
                break;
            }
            if (!we_will_[opt]) reply.insert(reply.end(), {kIac, kWill, opt});
            we_will_[opt] = true;
            if (opt == kComPort) com_port_ = true;
            break;
        case kDont:
            if (we_will_[opt]) reply.insert(reply.end(), {kIac, kWont, opt});
            we_will_[opt] = false;
            if (opt == kComPort) com_port_ = false;
            break;
        case kWill:
            // The COM-PORT-OPTION is the client's to offer, not the server's.
            if (!wanted(opt) || opt == kComPort) {
                reply.insert(reply.end(), {kIac, kDont, opt});
                break;
            }
            if (!they_will_[opt]) reply.insert(reply.end(), {kIac, kDo, opt});
            they_will_[opt] = true;
            break;
        case kWont:
            if (they_will_[opt]) reply.insert(reply.end(), {kIac, kDont, opt});
            they_will_[opt] = false;
            break;
        default: break;
    }
}

void ClientState::subnegotiation() {
    if (sub_too_long_ || sub_.size() < 2 || sub_[0] != kComPort) return;
    const std::uint8_t command = sub_[1];
    if (command <= kServerOffset || std::size_t{command} - kServerOffset >= kAnswers) return;
    const std::uint8_t which = static_cast<std::uint8_t>(command - kServerOffset);
    std::vector<std::uint8_t> value(sub_.begin() + 2, sub_.end());
    switch (which) {
        case kNotifyLineState:
            if (!value.empty() && (value[0] & kLineErrors) != 0) ++line_errors_;
            break;
        case kFlowControlSuspend: suspended_ = true; break;
        case kFlowControlResume: suspended_ = false; break;
        default: break;
    }
    answers_[which] = std::move(value);
}

void ClientState::feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                       std::vector<std::uint8_t>& reply) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                if (b == kIac) {
                    data.push_back(kIac);
                    state_ = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    state_ = State::Option;
                } else if (b == kSb) {
                    sub_.clear();
                    sub_too_long_ = false;
                    state_ = State::Sub;
                } else {
                    // NOP, GA, DM and the like carry nothing for a line.
                    state_ = State::Data;
                }
                break;
            case State::Option:
                option(verb_, b, reply);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == kIac) {
                    state_ = State::SubIac;
                } else if (sub_.size() < kMaxSub) {
                    sub_.push_back(b);
                } else {
                    sub_too_long_ = true;
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    if (sub_.size() < kMaxSub)
                        sub_.push_back(kIac);
                    else
                        sub_too_long_ = true;
                    state_ = State::Sub;
                } else {
                    // IAC SE ends it; anything else after IAC is a broken
                    // subnegotiation, dropped.
                    if (b == kSe) subnegotiation();
                    state_ = State::Data;
                }
                break;
        }
    }
}

}  // namespace wire::telnet

namespace wire {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;
constexpr int kReplyMs = 1000;
// The line's bytes kept from before the line is set up: what a serial
// port's input buffer holds. A server that sends more is flooding.
constexpr std::size_t kMaxEarlyData = 4096;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint64_t number_of(const std::vector<std::uint8_t>& value) {
    std::uint64_t v = 0;
    for (const std::uint8_t b : value) v = (v << 8) | b;
    return v;
}

}  // namespace

Rfc2217Channel::Rfc2217Channel(Fd fd, const LineSettings& settings, const std::string& url,
                               int timeout_ms, bool (*stop)())
    : fd_(std::move(fd)) {
    negotiate(settings, url, timeout_ms, stop);
}

void Rfc2217Channel::negotiate(const LineSettings& settings, const std::string& url,
                               int timeout_ms, bool (*stop)()) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto send = [&](const std::vector<std::uint8_t>& bytes) {
        int error = 0;
        if (!send_all(fd_.get(), bytes.data(), bytes.size(), std::max(1, remaining_ms(deadline)),
                      &error))
            throw ConnectError(url + ": " + connection_error_text(error));
    };
    // Waits until `done` holds; throws when the server goes or the time is up.
    const auto wait_for = [&](auto done, const char* what) {
        while (!done()) {
            if (stop != nullptr && stop()) throw ConnectError(url + ": interrupted");
            const int left = remaining_ms(deadline);
            if (left == 0)
                throw ConnectError(url + ": no answer to " + what + " within " +
                                   std::to_string(timeout_ms) + " ms (is it a Telnet port with "
                                   "RFC 2217?)");
            const ReadResult r = pump(std::min(left, kSliceMs));
            if (r.status == ReadStatus::Closed)
                throw ConnectError(url + ": " + connection_error_text(r.error) +
                                   " while setting up the line");
            if (pending_.size() > kMaxEarlyData)
                throw ConnectError(url + ": the server sent more than " +
                                   std::to_string(kMaxEarlyData) +
                                   " bytes of the line's data before the line was set up");
        }
    };

    send(state_.greeting());
    wait_for([this] { return state_.com_port().has_value(); }, "the COM-PORT-OPTION");
    if (!*state_.com_port())
        throw RemoteRefused(url + ": the server refuses the COM-PORT-OPTION (RFC 2217); for a "
                                  "raw TCP port use tcp://");

    using namespace telnet;
    struct Asked {
        std::uint8_t command;
        std::vector<std::uint8_t> value;
        std::string text;  // what was asked, for a refusal
    };
    const Asked asked[] = {
        {kSetBaudRate, be32(static_cast<std::uint32_t>(settings.baud)),
         std::to_string(settings.baud) + " baud"},
        {kSetDataSize, {8}, "8 data bits"},
        {kSetParity, {parity_value(settings.parity)},
         std::string("parity ") + parity_name(settings.parity)},
        {kSetStopSize, {static_cast<std::uint8_t>(settings.stop_bits == 2 ? 2 : 1)},
         std::to_string(settings.stop_bits == 2 ? 2 : 1) + " stop bit" +
             (settings.stop_bits == 2 ? "s" : "")},
    };
    std::vector<std::uint8_t> commands;
    for (const Asked& a : asked) {
        state_.forget_answer(a.command);
        const std::vector<std::uint8_t> c = com_port_command(a.command, a.value);
        commands.insert(commands.end(), c.begin(), c.end());
    }
    for (const auto& [command, value] :
         {std::pair<std::uint8_t, std::uint8_t>{kSetControl, 1},  // no flow control
          {kSetLineStateMask, kLineErrors},
          {kSetModemStateMask, 0}}) {
        const std::vector<std::uint8_t> c = com_port_command(command, {value});
        commands.insert(commands.end(), c.begin(), c.end());
    }
    send(commands);
    wait_for(
        [&] {
            return std::all_of(std::begin(asked), std::end(asked),
                               [&](const Asked& a) { return state_.answer(a.command).has_value(); });
        },
        "the line settings");
    for (const Asked& a : asked) {
        const std::vector<std::uint8_t>& got = *state_.answer(a.command);
        if (number_of(got) == number_of(a.value) && !got.empty()) continue;
        std::string said = std::to_string(number_of(got));
        if (a.command == kSetParity)
            said = number_of(got) == 1 ? "none" : number_of(got) == 2 ? "odd"
                 : number_of(got) == 3 ? "even" : "code " + said;
        throw RemoteRefused(url + ": the server does not take " + a.text + " (it answered " +
                            said + ")");
    }
}

ReadResult Rfc2217Channel::pump(int timeout_ms) {
    std::uint8_t raw[512];
    const ReadResult r = wire::read_some(fd_.get(), raw, sizeof raw, timeout_ms);
    if (r.status != ReadStatus::Data) return r;
    state_.feed(raw, r.count, pending_, reply_);
    if (!reply_.empty()) {
        int error = 0;
        const bool sent = send_all(fd_.get(), reply_.data(), reply_.size(), kReplyMs, &error);
        reply_.clear();
        if (!sent) return {ReadStatus::Closed, 0, error};
    }
    return r;
}

std::size_t Rfc2217Channel::take(std::uint8_t* buf, std::size_t cap) {
    const std::size_t n = std::min(cap, pending_.size());
    if (n == 0) return 0;
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

bool Rfc2217Channel::write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms,
                               int* error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (state_.suspended()) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            if (error != nullptr) *error = ETIMEDOUT;
            return false;
        }
        const ReadResult r = pump(std::min(left, kSliceMs));
        if (r.status == ReadStatus::Closed) {
            if (error != nullptr) *error = r.error;
            return false;
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(n + 8);
    telnet::escape(bytes, n, out);
    return send_all(fd_.get(), out.data(), out.size(), std::max(1, remaining_ms(deadline)), error);
}

ReadResult Rfc2217Channel::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!pending_.empty()) return {ReadStatus::Data, take(buf, cap)};
        const ReadResult r = pump(remaining_ms(deadline));
        if (r.status != ReadStatus::Data) return r;
        if (pending_.empty() && remaining_ms(deadline) == 0) return {ReadStatus::Timeout, 0};
    }
}

std::size_t Rfc2217Channel::drain_input(std::uint8_t* buf, std::size_t cap) {
    std::uint8_t raw[4096];
    const std::size_t n = wire::drain_input(fd_.get(), raw, std::min(cap, sizeof raw));
    state_.feed(raw, n, pending_, reply_);
    if (!reply_.empty()) {
        send_all(fd_.get(), reply_.data(), reply_.size(), kReplyMs, nullptr);
        reply_.clear();
    }
    return take(buf, cap);
}

}  // namespace wire
