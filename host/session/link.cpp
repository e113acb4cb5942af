#include "host/session/link.h"

#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tool {

static_assert(wire::kMaxData <= PMBusFrame::kDataCapacity, "every frame's data fits a PMBusFrame");

namespace {

// Characters of silence that end a frame on the line; what a serial master
// waits before it speaks again after giving up an answer.
constexpr unsigned kQuietChars = 4;
// Longest single wait, so that a stop request is seen promptly.
constexpr int kWaitSliceMs = 100;

long long ms_between(std::chrono::steady_clock::time_point a,
                     std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

std::optional<RefusedReason> refused_reason_of(wire::Outcome outcome) {
    switch (outcome) {
        case wire::Outcome::None:
        case wire::Outcome::Frame:
        case wire::Outcome::Garbage: return std::nullopt;
        case wire::Outcome::BadChecksum: return RefusedReason::BadChecksum;
        case wire::Outcome::BadHex: return RefusedReason::BadHex;
        case wire::Outcome::BadLength: return RefusedReason::BadLength;
        case wire::Outcome::TooLong: return RefusedReason::TooLong;
        case wire::Outcome::Truncated: return RefusedReason::Truncated;
    }
    return std::nullopt;
}

RefusedCounts refused_counts(const wire::DecoderStats& f, const LinkStats& l) {
    RefusedCounts n{};
    const auto at = [&n](RefusedReason r) -> std::uint64_t& { return n[reason_index(r)]; };
    at(RefusedReason::BadChecksum) = f.bad_checksum;
    at(RefusedReason::BadHex) = f.bad_hex;
    at(RefusedReason::BadLength) = f.bad_length;
    at(RefusedReason::TooLong) = f.too_long;
    at(RefusedReason::Truncated) = f.truncated;
    at(RefusedReason::WrongAddress) = l.wrong_address;
    at(RefusedReason::WrongVersion) = l.wrong_version;
    at(RefusedReason::WrongClass) = l.wrong_class;
    at(RefusedReason::LinkError) = l.link_errors;
    return n;
}

void to_pmbus_frame(const wire::Frame& f, PMBusFrame& out) {
    out.reserved[0] = f.header.version;
    out.reserved[1] = f.header.address;
    out.reserved[2] = f.header.device_class;
    out.status = f.header.code;
    out.length = f.length;
    std::memcpy(out.data, f.data.data(), f.length);
    std::memset(out.data + f.length, 0, sizeof out.data - f.length);
}

int Link::char_time_ms(unsigned chars) const {
    const int baud = settings_.baud > 0 ? settings_.baud : 19200;
    return std::max(2, static_cast<int>((10LL * chars * 1000 + baud - 1) / baud));
}

bool FdLineIO::write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) {
    if (channel_ != nullptr) return channel_->write_all(bytes, n, timeout_ms, error);
    return wire::write_all(fd_, bytes, n, timeout_ms, error);
}

wire::ReadResult FdLineIO::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    if (channel_ != nullptr) return channel_->read_some(buf, cap, timeout_ms);
    return wire::read_some(fd_, buf, cap, timeout_ms);
}

std::size_t FdLineIO::drain_input(std::uint8_t* buf, std::size_t cap) {
    if (channel_ != nullptr) return channel_->drain_input(buf, cap);
    return wire::drain_input(fd_, buf, cap);
}

std::string FdLineIO::error_text(int error) {
    if (channel_ != nullptr) return channel_->error_text(error);
    return wire::line_error_text(error);
}

bool FdLineIO::short_read_empties() {
    return channel_ != nullptr ? channel_->short_read_empties() : true;
}

Stamp Link::rx_stamp(Clock::time_point limit) {
    Stamp s = io_.stamp();
    if (s.mono > limit) {
        const auto over = s.mono - limit;
        s.mono = limit;
        s.wall -= std::chrono::duration_cast<std::chrono::system_clock::duration>(over);
    }
    return s;
}

void Link::reattach(wire::Channel* channel) {
    own_io_.reattach(channel);
    decoder_.reset();
    clear_rx();
    pending_ = false;
    emptied_ = false;
}

// Received bytes are reported a frame (or a run of noise) at a time, with
// what became of it; only the first kMaxShown of them are kept.
void Link::note_rx(std::uint8_t byte, wire::Outcome o, FrameFate if_frame, const Refusal& refusal) {
    if (byte == wire::kStartByte && rx_.total != 0) {
        if (o == wire::Outcome::Truncated)
            flush_rx(FrameFate::Refused, {RefusedReason::Truncated, {}});
        else
            flush_rx(FrameFate::Noise);
    }
    if (rx_.bytes.size() < FrameEvent::kMaxShown) rx_.bytes.push_back(byte);
    ++rx_.total;
    const std::optional<RefusedReason> broken = refused_reason_of(o);
    if (o == wire::Outcome::Frame)
        flush_rx(if_frame, refusal);
    else if (broken && o != wire::Outcome::Truncated)
        flush_rx(FrameFate::Refused, {*broken, {}});
}

void Link::note_rx_digits(const std::uint8_t* digits, std::size_t n) {
    const std::size_t shown = std::min(n, FrameEvent::kMaxShown - std::min(rx_.bytes.size(), FrameEvent::kMaxShown));
    rx_.bytes.insert(rx_.bytes.end(), digits, digits + shown);
    rx_.total += n;
}

void Link::flush_rx(FrameFate fate, const Refusal& refusal) {
    if (rx_.total == 0) return;
    rx_.sent = false;
    rx_.fate = fate;
    rx_.refusal = refusal;
    if (events_.takes_frames()) events_.frame(io_.stamp(), rx_);
    clear_rx();
}

// Empties rx_ and keeps its buffer, so that the bytes of the frames after it
// need no allocation.
void Link::clear_rx() {
    rx_.sent = false;
    rx_.bytes.clear();
    rx_.total = 0;
    rx_.fate = FrameFate::Taken;
    rx_.refusal = {};
}

void Link::send(const wire::Header& header, const std::uint8_t* data, int count) {
    flush_rx(FrameFate::LeftOver);
    // One character at the shortest framing, 8N1: 10 bits.
    const int baud = settings_.baud > 0 ? settings_.baud : 19200;
    const bool may_hold =
        !emptied_ || io_.now() - emptied_at_ >= std::chrono::nanoseconds(10'000'000'000LL / baud);
    emptied_ = false;
    if (may_hold) {
        std::uint8_t left_over[4096];
        const std::size_t stale = io_.drain_input(left_over, sizeof left_over);
        if (stale != 0 && events_.takes_raw()) events_.raw(io_.stamp(), false, left_over, stale);
        stats_.discarded_bytes += stale;
        if (stale != 0 && events_.takes_frames()) {
            FrameEvent e{false, {}, stale, FrameFate::ThrownAway, {}};
            events_.frame(io_.stamp(), e);
        }
    }
    decoder_.reset();
    request_ = header;
    pending_ = false;
    send_error_.clear();
    std::uint8_t frame[wire::kMaxFrameSize];
    const std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
    const std::size_t size = wire::encode(header, data, n, frame, sizeof frame);
    ++stats_.requests;
    int error = 0;
    const int write_ms = settings_.timeout_ms + char_time_ms(static_cast<unsigned>(size));
    if (size == 0) {
        send_error_ = "request too long to frame";
    } else if (!io_.write_all(frame, size, write_ms, &error)) {
        send_error_ = io_.error_text(error);
    }
    if (!send_error_.empty()) {
        ++stats_.send_failures;
        return;
    }
    // The request's stamp is the time its wait starts from.
    const bool raw = events_.takes_raw(), frames = events_.takes_frames();
    const Stamp sent = raw || frames ? io_.stamp() : Stamp{{}, io_.now(), nullptr};
    if (raw) events_.raw(sent, true, frame, size);
    if (frames) {
        tx_.sent = true;
        tx_.bytes.assign(frame, frame + std::min(size, FrameEvent::kMaxShown));
        tx_.total = size;
        events_.frame(sent, tx_);
    }
    sent_at_ = sent.mono;
    pending_ = true;
}

bool Link::answers_request(const wire::Frame& f, Refusal& why) {
    if (f.header.address != request_.address) {
        ++stats_.wrong_address;
        why = {RefusedReason::WrongAddress, std::to_string(f.header.address)};
        return false;
    }
    if (f.header.version != request_.version) {
        ++stats_.wrong_version;
        why = {RefusedReason::WrongVersion, wire::hex_byte(f.header.version)};
        return false;
    }
    if (f.header.device_class != request_.device_class) {
        ++stats_.wrong_class;
        why = {RefusedReason::WrongClass, wire::hex_byte(f.header.device_class)};
        return false;
    }
    if (wire::is_link_error(f.header.code)) {
        ++stats_.link_errors;
        why = {RefusedReason::LinkError, wire::hex_byte(f.header.code) + " (" +
                                             wire::return_code_text(f.header.code) + ")"};
        return false;
    }
    return true;
}

Await Link::await(PMBusFrame& frame) {
    Await result;
    if (!pending_) {
        result.result = Await::Refused;
        result.why = "request not sent";
        return result;
    }
    const auto deadline = sent_at_ + std::chrono::milliseconds(settings_.timeout_ms);
    std::uint8_t buf[512];
    bool refused = false;
    for (;;) {
        if (settings_.stop != nullptr && settings_.stop()) {
            flush_rx(FrameFate::Interrupted);
            pending_ = false;
            result.result = Await::Interrupted;
            result.why = "interrupted";
            return result;
        }
        const long long left = ms_between(io_.now(), deadline);
        if (left <= 0) break;
        const wire::ReadResult r =
            io_.read_some(buf, sizeof buf, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
        if (r.status == wire::ReadStatus::Timeout) continue;
        if (r.status == wire::ReadStatus::Closed) {
            flush_rx(FrameFate::LineLost);
            pending_ = false;
            result.result = Await::Lost;
            result.why = io_.error_text(r.error);
            return result;
        }
        if (events_.takes_raw()) events_.raw(rx_stamp(deadline), false, buf, r.count);
        for (std::size_t i = 0; i < r.count; ++i) {
            // A frame's digits in one go: they end nothing and refuse nothing.
            if (const std::size_t run = decoder_.take_digits(buf + i, r.count - i)) {
                note_rx_digits(buf + i, run);
                i += run - 1;
                continue;
            }
            const wire::Outcome o = decoder_.push(buf[i]);
            if (o == wire::Outcome::Frame) {
                Refusal why;
                const bool taken = answers_request(decoder_.frame(), why);
                note_rx(buf[i], o, taken ? FrameFate::Taken : FrameFate::Refused, why);
                if (taken) {
                    to_pmbus_frame(decoder_.frame(), frame);
                    ++stats_.answers;
                    pending_ = false;
                    // What followed the answer in this read is not for the
                    // next request.
                    stats_.discarded_bytes += r.count - i - 1;
                    emptied_ = i + 1 == r.count && r.count < sizeof buf && io_.short_read_empties();
                    if (emptied_) emptied_at_ = io_.now();
                    result.result = Await::Answered;
                    return result;
                }
                refused = true;
                result.why = why.text();
            } else {
                note_rx(buf[i], o);
                if (const std::optional<RefusedReason> broken = refused_reason_of(o)) {
                    refused = true;
                    result.why = Refusal{*broken, {}}.text();
                }
            }
        }
    }
    flush_rx(decoder_.in_frame() ? FrameFate::Incomplete : FrameFate::Noise);
    ++stats_.timeouts;
    pending_ = false;
    result.result = refused ? Await::Refused : Await::Timeout;
    if (!refused) result.why = "timeout";
    // A unit that answered, if badly, sends nothing more for this request.
    linger(sent_at_, refused ? 0 : settings_.timeout_ms);
    return result;
}

void Link::linger(Clock::time_point sent_at, int listen_ms) {
    const auto give_up = io_.now() + std::chrono::milliseconds(std::max(listen_ms, char_time_ms(kQuietChars)));
    const int quiet_ms = char_time_ms(kQuietChars);
    auto quiet_until = Clock::time_point::max();  // set once something came
    std::uint8_t buf[512];
    decoder_.reset();
    for (;;) {
        if (settings_.stop != nullptr && settings_.stop()) break;
        const auto now = io_.now();
        const auto until = std::min(give_up, quiet_until);
        if (now >= until) break;
        const long long left = std::min<long long>(ms_between(now, until), kWaitSliceMs);
        const wire::ReadResult r = io_.read_some(buf, sizeof buf, static_cast<int>(std::max(1LL, left)));
        if (r.status == wire::ReadStatus::Timeout) continue;
        if (r.status == wire::ReadStatus::Closed) break;  // the next request finds out
        const Stamp got = rx_stamp(until);
        events_.raw(got, false, buf, r.count);
        quiet_until = got.mono + std::chrono::milliseconds(quiet_ms);
        stats_.discarded_bytes += r.count;
        for (std::size_t i = 0; i < r.count; ++i) {
            const wire::Outcome o = decoder_.push(buf[i]);
            Refusal why;
            if (o == wire::Outcome::Frame && answers_request(decoder_.frame(), why)) {
                ++stats_.late;
                const LateEvent late{request_.code, ms_between(sent_at, got.mono)};
                note_rx(buf[i], o, FrameFate::Late);
                events_.late(got, late);
            } else {
                note_rx(buf[i], o, FrameFate::Refused, why);
            }
        }
    }
    flush_rx(FrameFate::AfterTimeout);
    decoder_.reset();
}

}  // namespace tool
