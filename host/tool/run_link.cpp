/*
 * Carries requests to one unit over a serial line and picks the matching answer out of what comes
 * back. send() clears away old input, resets the decoder and marks the request as pending; await()
 * then feeds received bytes through the decoder until a frame passes answers_request() or the time
 * is up. Either end clears the pending mark, so a further wait needs a new send. Alongside,
 * received bytes gather in a text buffer that is logged once their fate is known.
 */
#include "host/tool/run_link.h"

#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tool {

// to_pmbus_frame copies f.length bytes without a check of its own and relies on this.
static_assert(wire::kMaxData <= PMBusFrame::kDataCapacity, "every frame's data fits a PMBusFrame");

namespace {

using Clock = std::chrono::steady_clock;

const char* return_code_name(std::uint8_t rtn) {
    switch (rtn) {
        case wire::kRtnVersion: return "version not spoken";
        case wire::kRtnChecksum: return "checksum error";
        case wire::kRtnLength: return "length error";
        case wire::kRtnCommand: return "unknown request";
        default: return "error";
    }
}

}  // namespace

// The switch has no default, so a compiler can warn when an outcome is added without a text. The
// last return covers values outside the enumeration.
const char* describe(wire::Outcome outcome) {
    switch (outcome) {
        case wire::Outcome::None: return "nothing";
        case wire::Outcome::Frame: return "frame";
        case wire::Outcome::Garbage: return "garbage";
        case wire::Outcome::BadChecksum: return "bad checksum";
        case wire::Outcome::BadHex: return "bad hex digit";
        case wire::Outcome::BadLength: return "bad length";
        case wire::Outcome::TooLong: return "frame too long";
        case wire::Outcome::Truncated: return "frame cut short";
    }
    return "unknown";
}

void to_pmbus_frame(const wire::Frame& f, PMBusFrame& out) {
    out.reserved[0] = f.header.version;
    out.reserved[1] = f.header.address;
    out.reserved[2] = f.header.device_class;
    out.status = f.header.code;
    out.length = f.length;
    std::memcpy(out.data, f.data.data(), f.length);
    // Clears the rest so that nothing of an earlier answer is left behind the data. With a full
    // frame the size here is zero.
    std::memset(out.data + f.length, 0, sizeof out.data - f.length);
}

void Link::log(const char* dir, const std::uint8_t* bytes, std::size_t n) const {
    if (log_ == nullptr) return;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) append_visible(text, bytes[i]);
    std::fprintf(log_, "%s %s\n", dir, text.c_str());
    std::fflush(log_);
}

// Printable bytes 0x21 to 0x7E stand for themselves. The blank, 0x20, is written as a code so that
// it cannot be mistaken for the spacing of the log line.
void Link::append_visible(std::string& text, std::uint8_t b) {
    if (b >= 0x21 && b < 0x7F)
        text.push_back(static_cast<char>(b));
    else
        text += "<" + wire::hex_byte(b) + ">";
}

// Received bytes are logged a frame (or a run of noise) at a time, with what
// became of it.
void Link::log_rx(std::uint8_t byte, wire::Outcome o, const std::string& verdict) {
    if (log_ == nullptr) return;
    // A start byte ends whatever was being collected. If the decoder was inside a frame it says
    // Truncated, otherwise the collected bytes were noise; the start byte itself then opens the
    // next text.
    if (byte == wire::kStartByte && !rx_text_.empty()) {
        flush_rx(o == wire::Outcome::Truncated ? "frame cut short" : "noise");
    }
    append_visible(rx_text_, byte);
    // None means the frame is still growing and Garbage that a run of noise goes on, so both leave
    // the text open. Truncated concerns the text already flushed above.
    if (o == wire::Outcome::Frame)
        flush_rx(verdict);
    else if (o != wire::Outcome::None && o != wire::Outcome::Garbage &&
             o != wire::Outcome::Truncated)
        flush_rx(describe(o));
}

void Link::flush_rx(const std::string& verdict) {
    if (log_ == nullptr || rx_text_.empty()) return;
    if (verdict.empty())
        std::fprintf(log_, "rx %s\n", rx_text_.c_str());
    else
        std::fprintf(log_, "rx %s  (%s)\n", rx_text_.c_str(), verdict.c_str());
    std::fflush(log_);
    rx_text_.clear();
}

// The old input and the decoder's half-read state both have to go before the write; otherwise the
// tail of a late answer could be joined to the new one.
void Link::send(const wire::Header& header, const std::uint8_t* data, int count) {
    flush_rx("left over");
    const std::size_t stale = wire::discard_input(fd_);
    stats_.discarded_bytes += stale;
    if (log_ != nullptr && stale != 0)
        std::fprintf(log_, "rx %zu bytes thrown away before the request\n", stale);
    decoder_.reset();
    request_ = header;
    pending_ = false;
    std::uint8_t frame[wire::kMaxFrameSize];
    // A negative count is taken as no data.
    const std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
    const std::size_t size = wire::encode(header, data, n, frame, sizeof frame);
    // Counts attempts, including those that fail just below. After a failure `pending_` stays
    // false, and await() returns at once instead of waiting for an answer to nothing.
    ++stats_.requests;
    if (size == 0 || !wire::write_all(fd_, frame, size, timeout_ms_)) {
        ++stats_.send_failures;
        return;
    }
    log("tx", frame, size);
    pending_ = true;
}

// The first mismatch decides and is the one counted, so a frame adds to a single counter and
// not_answers() does not count it twice. `why` is left untouched when the frame is accepted.
bool Link::answers_request(const wire::Frame& f, std::string& why) {
    if (f.header.address != request_.address) {
        ++stats_.wrong_address;
        why = "answer from address " + wire::hex_byte(f.header.address);
        return false;
    }
    if (f.header.version != request_.version) {
        ++stats_.wrong_version;
        why = "answer in version " + wire::hex_byte(f.header.version);
        return false;
    }
    if (f.header.device_class != request_.device_class) {
        ++stats_.wrong_class;
        why = "answer of device class " + wire::hex_byte(f.header.device_class);
        return false;
    }
    if (wire::is_link_error(f.header.code)) {
        ++stats_.link_errors;
        why = std::string("return code ") + wire::hex_byte(f.header.code) + " (" +
              return_code_name(f.header.code) + ")";
        return false;
    }
    return true;
}

Await Link::await(PMBusFrame& frame) {
    Await result;
    if (!pending_) {
        result.why = "request not sent";
        return result;
    }
    // Fixed once for the whole wait, so a steady stream of noise or wrong frames cannot prolong
    // it. The time left is rounded down, and a remainder under one millisecond counts as expired.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    std::uint8_t buf[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const wire::ReadResult r = wire::read_some(fd_, buf, sizeof buf, static_cast<int>(left));
        if (r.status == wire::ReadStatus::Timeout) break;
        if (r.status == wire::ReadStatus::Closed) {
            // A hung-up line answers every poll at once; wait the time out
            // rather than spin on it.
            ++stats_.line_closed;
            result.why = "line closed";
            std::this_thread::sleep_until(deadline);
            break;
        }
        for (std::size_t i = 0; i < r.count; ++i) {
            const wire::Outcome o = decoder_.push(buf[i]);
            if (o == wire::Outcome::Frame) {
                // A refused frame does not end the wait; the loop goes on, since the right answer
                // may still follow.
                const bool taken = answers_request(decoder_.frame(), result.why);
                log_rx(buf[i], o, taken ? "" : result.why);
                if (taken) {
                    to_pmbus_frame(decoder_.frame(), frame);
                    ++stats_.answers;
                    pending_ = false;
                    result.answered = true;
                    return result;
                }
            } else {
                log_rx(buf[i], o, {});
                // Keeps the latest trouble as the reason. Plain noise does not set one, so a wait
                // that saw nothing else is reported as "timeout".
                if (o != wire::Outcome::None && o != wire::Outcome::Garbage)
                    result.why = describe(o);
            }
        }
    }
    flush_rx(decoder_.in_frame() ? "incomplete" : "noise");
    // A closed line comes through here too, so it adds to both line_closed and timeouts.
    ++stats_.timeouts;
    pending_ = false;
    if (result.why.empty()) result.why = "timeout";
    return result;
}

}  // namespace tool
