// glacio-fuzz-line: the host's end of the line as `glacio-host run` uses it.
// A device polls round after round through tool::Link, the link reads a line
// that hands out whatever the input says, in pieces of any size, and every
// answer the link takes goes to the device through PMBusProtocol::process.
// The harness reads the same bytes with a decoder of its own, made from the
// frame layout (host/wire/framing.h) with its own checksum arithmetic, and
// models the record from the record's byte layout (glacio8000/record.h).
//
// Input: line operations until the input ends; each read of the link takes
// bytes from what the line holds, at most the piece size, and when the line
// holds nothing the next operation runs:
//   0x00-0x7F  raw bytes: (op % 64) + 1 bytes of the input go on the line
//   0x80-0x9F  a frame made by the harness: flags byte, code byte, n byte,
//              n % 40 data bytes; flags bit 0: another address, bit 1:
//              another version, bit 2: another device class, bit 3: the
//              checksum off by one, bit 4: lower-case digits, bit 5: the
//              length word one more than the data; the header otherwise that
//              of the request in flight
//   0xA0-0xBF  silence: the read waits out its whole time
//   0xC0-0xC3  the line fails (the read reports it closed)
//   0xC4-0xC7  after this round, a control command: 100, 102, or 106 with
//              the set-point of the next two input bytes (low first) kept
//              within -3276 to 3276
//   0xC8-0xFF  piece size: (op - 0xC8) + 1 bytes a read at most, 0xFF: any
// When the input has ended the line stays silent, so the last request runs
// out of time and the run ends.
//
// What must hold, for every read and every request:
//  - each request on the line is a good frame by the harness's reading,
//    from the device's version, address and class, and the requests of a
//    round are 0x42, 0x85, 0x43, 0x47, 0x82, the next one sent exactly when
//    the answer before it was long enough;
//  - the link takes an answer exactly when the harness finds, in the bytes
//    the link read since its request, the first frame that decodes with a
//    good checksum, comes from the request's address, version and class and
//    has a return code other than 0x01-0x04; the frame handed to the device
//    is that frame: its header bytes, return code, length and data, zero
//    beyond;
//  - a request not answered in time is given up (counted once as a timeout;
//    a line that fails ends it at once), and a good answer after its time is
//    counted as late and reaches no device;
//  - every byte is counted once: the bytes the link discards (left on the
//    line when a request goes, after the answer in its read, and all it
//    reads after giving up a request) are exactly those; the decoder's
//    frames are exactly the good frames the harness finds in the rest and in
//    what came after a timeout; the raw bytes reported are the bytes read,
//    in order; a frame event holds at most its bounded number of bytes;
//  - the device's record equals the record the harness builds from the
//    answers taken, and each round that ends publishes it;
//  - a control command sends its request (0x45 with 0x10 or 0x1F, 0x49 with
//    0x82 and the set-point's tenths), its answer is taken as a poll answer
//    is, changes no record byte, and its status reads 1 after an answer with
//    return code 0, 3 after another, -1 while none came.
#include "host/session/link.h"

#include "glacio8000/device.h"
#include "host/standin/recorder.h"
#include "host/wire/framing.h"
#include "fuzz/input.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 200;
constexpr unsigned kMaxRounds = 64;

int g_round = 0;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-line: round %d: %s\n", g_round, what);
    std::abort();
}

// --- The frame layout as the harness reads it ----------------------------------

constexpr std::uint8_t kSoi = '~';
constexpr std::uint8_t kEoi = '\r';
// Characters of a body: VER ADR CID CODE (2 each), LENGTH (4), 2 per data
// byte up to 256, CHKSUM (4).
constexpr std::size_t kLongestBody = 12 + 2 * 256 + 4;

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Seen {
    std::uint8_t version, address, device_class, code;
    std::vector<std::uint8_t> data;
};

// A body (the characters between SOI and EOI) as a frame, if it is a good one.
std::optional<Seen> read_body(const std::vector<std::uint8_t>& body) {
    if (body.size() < 16 || body.size() % 2 != 0 || body.size() > kLongestBody)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < body.size(); i += 2) {
        const int hi = hex_value(body[i]), lo = hex_value(body[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    const std::size_t length = std::size_t{bytes[4]} << 8 | bytes[5];
    if (body.size() != 16 + 2 * length) return std::nullopt;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 4 < body.size(); ++i) sum += body[i];
    const unsigned checksum = unsigned{bytes[bytes.size() - 2]} << 8 | bytes.back();
    if (((sum + checksum) & 0xFFFF) != 0) return std::nullopt;
    return Seen{bytes[0], bytes[1], bytes[2], bytes[3],
                std::vector<std::uint8_t>(bytes.begin() + 6, bytes.end() - 2)};
}

// The harness's decoder: a frame is SOI, hex digits, EOI; a second SOI starts
// over, anything else ends the frame unread, as does a body too long.
class Reader {
public:
    // The frame that `byte` completes, if a good one.
    std::optional<Seen> push(std::uint8_t byte) {
        if (byte == kSoi) {
            in_ = true;
            body_.clear();
            return std::nullopt;
        }
        if (!in_) return std::nullopt;
        if (byte == kEoi) {
            in_ = false;
            return read_body(body_);
        }
        if (hex_value(byte) < 0 || body_.size() == kLongestBody) {
            in_ = false;
            return std::nullopt;
        }
        body_.push_back(byte);
        return std::nullopt;
    }
    void reset() { in_ = false; }

private:
    bool in_ = false;
    std::vector<std::uint8_t> body_;
};

std::vector<std::uint8_t> make_frame(std::uint8_t version, std::uint8_t address,
                                     std::uint8_t device_class, std::uint8_t code,
                                     const std::vector<std::uint8_t>& data, unsigned extra_length,
                                     bool bad_checksum, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::vector<std::uint8_t> body;
    const auto put = [&](unsigned b) {
        body.push_back(static_cast<std::uint8_t>(digits[(b >> 4) & 15]));
        body.push_back(static_cast<std::uint8_t>(digits[b & 15]));
    };
    const unsigned length = static_cast<unsigned>(data.size()) + extra_length;
    for (unsigned b : {unsigned{version}, unsigned{address}, unsigned{device_class},
                       unsigned{code}, length >> 8, length & 0xFF})
        put(b);
    for (std::uint8_t b : data) put(b);
    unsigned sum = 0;
    for (std::uint8_t c : body) sum += c;
    const unsigned checksum = (0x10000 - (sum & 0xFFFF) + (bad_checksum ? 1 : 0)) & 0xFFFF;
    put(checksum >> 8);
    put(checksum & 0xFF);
    std::vector<std::uint8_t> frame{kSoi};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(kEoi);
    return frame;
}

// --- The line ---------------------------------------------------------------------

using fuzzing::Input;

// What the link did with the bytes of one read, as the harness sees it.
struct Expect;

class FakeLine : public tool::LineIO {
public:
    FakeLine(Input& in, Expect& expect) : in_(in), expect_(expect) {}

    Clock::time_point now() override { return now_; }
    tool::Stamp stamp() override {
        const auto since = now_ - Clock::time_point{};
        return {std::chrono::system_clock::time_point{} +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(since),
                now_, nullptr};
    }
    bool write_all(const std::uint8_t* bytes, std::size_t n, int, int*) override;
    wire::ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override;
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override;

    // The request in flight, as the harness read it off the line.
    Seen request{};
    // A control command asked for, to follow the round.
    struct Control {
        int code;
        std::int16_t value;
    };
    std::optional<Control> control;
    Clock::time_point deadline{};

private:
    // Runs line operations until the line holds bytes; false for a read
    // that gets none (`closed` set when the line failed).
    bool fill(bool& closed);

    Input& in_;
    Expect& expect_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::deque<std::uint8_t> held_;
    std::size_t piece_ = 512;
};

struct Expect {
    std::uint64_t fed = 0;           // bytes the line handed to the link
    std::uint64_t discarded = 0;     // of those, the ones the link must discard
    std::uint64_t frames = 0;        // good frames the link's decoder must have seen
    std::uint64_t late = 0;          // good answers after their time
    std::uint64_t answered = 0;      // answers taken
    std::uint64_t not_shown = 0;     // bytes after an answer in its read
    std::optional<Seen> answer;      // the answer of the await under way
    bool lingering = false;          // reads after the request was given up
    Reader reader;
    std::vector<std::uint8_t> bytes;  // what the line handed out, in order
    std::vector<std::uint8_t> raw;   // what the link reported reading
    std::uint64_t shown_total = 0;   // bytes in received frame events
};

bool answers(const Seen& f, const Seen& request) {
    return f.address == request.address && f.version == request.version &&
           f.device_class == request.device_class && !(f.code >= 1 && f.code <= 4);
}

bool FakeLine::write_all(const std::uint8_t* bytes, std::size_t n, int, int*) {
    Reader r;
    std::optional<Seen> seen;
    for (std::size_t i = 0; i < n; ++i) {
        require(!seen, "a request goes on after its end byte");
        seen = r.push(bytes[i]);
    }
    require(seen.has_value() && bytes[0] == kSoi, "a request is not a good frame");
    request = *seen;
    deadline = now_ + std::chrono::milliseconds(kTimeoutMs);
    expect_.reader.reset();
    expect_.answer.reset();
    expect_.lingering = false;
    return true;
}

std::size_t FakeLine::drain_input(std::uint8_t* buf, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && !held_.empty()) {
        buf[n++] = held_.front();
        held_.pop_front();
    }
    expect_.fed += n;
    expect_.discarded += n;
    expect_.bytes.insert(expect_.bytes.end(), buf, buf + n);
    return n;
}

bool FakeLine::fill(bool& closed) {
    closed = false;
    while (held_.empty()) {
        if (in_.empty()) return false;
        const std::uint8_t op = in_.u8();
        if (op < 0x80) {
            const unsigned n = op % 64 + 1;
            for (unsigned i = 0; i < n && !in_.empty(); ++i) held_.push_back(in_.u8());
        } else if (op < 0xA0) {
            const std::uint8_t flags = in_.u8();
            const std::uint8_t code = in_.u8();
            std::vector<std::uint8_t> data(in_.u8() % 40);
            for (std::uint8_t& b : data) b = in_.u8();
            const auto frame = make_frame(
                static_cast<std::uint8_t>(request.version ^ ((flags >> 1) & 1)),
                static_cast<std::uint8_t>(request.address ^ (flags & 1)),
                static_cast<std::uint8_t>(request.device_class ^ ((flags >> 2) & 1)), code, data,
                (flags >> 5) & 1, (flags >> 3) & 1, (flags >> 4) & 1);
            held_.insert(held_.end(), frame.begin(), frame.end());
        } else if (op < 0xC0) {
            return false;
        } else if (op < 0xC4) {
            closed = true;
            return false;
        } else if (op < 0xC8) {
            const int codes[] = {100, 102, 106, 106};
            control = Control{codes[op & 3], 0};
            if (control->code == 106) {
                const std::uint8_t low = in_.u8();
                const auto word = static_cast<std::int16_t>(low | in_.u8() << 8);
                control->value = static_cast<std::int16_t>(word % 3277);
            }
        } else {
            piece_ = op == 0xFF ? 512 : op - 0xC8 + 1;
        }
    }
    return true;
}

wire::ReadResult FakeLine::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    require(timeout_ms >= 0, "a read with a negative wait");
    const bool lingering = now_ >= deadline;
    if (lingering && !expect_.lingering) {
        // The link gave the request up and listens for what comes late.
        expect_.lingering = true;
        expect_.reader.reset();
    }
    bool closed = false;
    if (!fill(closed)) {
        if (closed) return {wire::ReadStatus::Closed, 0, 0};
        now_ += std::chrono::milliseconds(std::max(timeout_ms, 1));
        return {wire::ReadStatus::Timeout, 0, 0};
    }
    const std::size_t n = std::min({cap, piece_, held_.size()});
    for (std::size_t i = 0; i < n; ++i) {
        buf[i] = held_.front();
        held_.pop_front();
    }
    now_ += std::chrono::milliseconds(1);
    expect_.fed += n;
    expect_.bytes.insert(expect_.bytes.end(), buf, buf + n);
    // What the link must make of these bytes.
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<Seen> f = expect_.reader.push(buf[i]);
        if (lingering) {
            ++expect_.discarded;
            if (f) {
                ++expect_.frames;
                if (answers(*f, request)) ++expect_.late;
            }
            continue;
        }
        if (!f) continue;
        ++expect_.frames;
        if (!answers(*f, request)) continue;
        // The first answer: what follows it in this read is discarded.
        expect_.answer = *f;
        expect_.discarded += n - i - 1;
        expect_.not_shown += n - i - 1;
        break;
    }
    return {wire::ReadStatus::Data, n, 0};
}

// Records the bytes the link reports and checks the frame events' bounds.
class CheckingSink : public tool::Sink {
public:
    explicit CheckingSink(Expect& e) : e_(e) {}
    void frame(const tool::Stamp&, const tool::FrameEvent& f) override {
        require(f.bytes.size() <= tool::FrameEvent::kMaxShown && f.bytes.size() <= f.total,
                "a frame event holds more bytes than its bound or its total");
        if (!f.sent) e_.shown_total += f.total;
    }
    void raw(const tool::Stamp&, bool sent, const std::uint8_t* bytes, std::size_t n) override {
        if (!sent) e_.raw.insert(e_.raw.end(), bytes, bytes + n);
    }

private:
    Expect& e_;
};

// --- The record as the answers build it ------------------------------------------------

void put_float(std::array<std::uint8_t, 81>& r, std::size_t at, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 4; ++k) r[at + k] = static_cast<std::uint8_t>(bits >> (8 * k));
}

void put_bits(std::array<std::uint8_t, 81>& r, std::size_t at, std::uint8_t byte, int n) {
    for (int k = 0; k < n; ++k) r[at + k] = (byte >> k) & 1;
}

struct PollRequest {
    std::uint8_t code;
    std::size_t needs;  // data bytes the answer must carry for the round to go on
};
constexpr PollRequest kRound[] = {{0x42, 12}, {0x85, 0}, {0x43, 4}, {0x47, 12}, {0x82, 12}};

// The record after an answer to `code` that carries enough data.
void store(std::array<std::uint8_t, 81>& r, std::uint8_t code, const std::vector<std::uint8_t>& d) {
    const auto reading = [&](std::size_t k) {
        return static_cast<float>(d[2 * k] << 8 | d[2 * k + 1]) / 10.0f;
    };
    switch (code) {
        case 0x42:
            for (std::size_t k = 0; k < 3; ++k) put_float(r, 4 + 4 * k, reading(k));
            break;
        case 0x43: r[16] = d[0]; break;
        case 0x47:
            for (std::size_t k = 0; k < 6; ++k) put_float(r, 17 + 4 * k, reading(k));
            break;
        case 0x82:
            put_bits(r, 41, d[1], 6);
            r[47] = d[2];
            put_bits(r, 48, d[3], 8);
            put_bits(r, 56, d[4], 8);
            put_bits(r, 64, d[5], 8);
            break;
        default: break;
    }
}

// Bytes 0 to 73: all but the time stamp, which is the host's clock.
constexpr std::size_t kCompared = 74;

struct Published {
    bool got = false;
    std::vector<std::uint8_t> record;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The plugin's trace lines.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Expect expect;
    FakeLine line(in, expect);
    CheckingSink sink(expect);
    tool::Link link(line, tool::LinkSettings{kTimeoutMs, 19200, nullptr}, sink);
    const auto device = std::make_unique<VQZ_Glacio8000>();

    Published published;
    standin::Host& host = standin::Host::instance();
    host.clear();
    host.set_keep_log(false);
    host.observer = [&](const standin::HostCall& c) {
        if (c.name != "SendSP") return;
        require(c.device == device.get() && !published.got, "a publication out of turn");
        published.got = true;
        published.record = c.bytes;
    };
    host.transport = [&](PMBusProtocol& dev, std::uint8_t device_class, std::uint8_t code,
                         const std::uint8_t* bytes, int count) {
        link.send({dev.protocol_setting_, dev.host_flag_, device_class, code}, bytes, count);
    };
    struct HostReset {
        ~HostReset() { standin::Host::instance().clear(); }
    } host_reset;

    std::array<std::uint8_t, 81> model{};
    std::uint64_t awaits_given_up = 0;

    // Waits for the answer to the request in flight and checks it against
    // the first good answer on the line; hands it to the device if taken.
    const auto exchange = [&]() -> std::optional<Seen> {
        PMBusFrame frame{};
        const tool::Await a = link.await(frame);
        require(expect.answer.has_value() == a.answered(),
                a.answered() ? "an answer was taken that is not the first good answer"
                             : "the first good answer was not taken");
        if (!a.answered()) {
            if (a.result != tool::Await::Lost) ++awaits_given_up;
            require(!link.pending(), "a request not answered is still outstanding");
            return std::nullopt;
        }
        ++expect.answered;
        // A copy: the next request, sent from inside process(), clears it.
        const Seen f = *expect.answer;
        require(frame.reserved[0] == f.version && frame.reserved[1] == f.address &&
                    frame.reserved[2] == f.device_class && frame.status == f.code &&
                    frame.length == f.data.size() &&
                    (f.data.empty() ||
                     std::memcmp(frame.data, f.data.data(), f.data.size()) == 0),
                "the frame handed to the device is not the answer on the line");
        for (std::size_t i = f.data.size(); i < sizeof frame.data; ++i)
            require(frame.data[i] == 0, "the frame handed to the device is not zero beyond");
        device->process(reinterpret_cast<unsigned char*>(&frame),
                        offsetof(PMBusFrame, data) + frame.length);
        return f;
    };
    const auto header_ok = [&](std::uint8_t code) {
        return line.request.code == code && line.request.address == device->host_flag_ &&
               line.request.version == device->protocol_setting_ &&
               line.request.device_class == 0x60;
    };
    for (g_round = 1; g_round <= static_cast<int>(kMaxRounds) && !in.empty(); ++g_round) {
        published.got = false;
        device->RefreshStatus();
        for (const PollRequest& step : kRound) {
            require(link.pending(), "the device sent no request where the round goes on");
            require(header_ok(step.code) && line.request.data.empty(),
                    "a request is not the round's next, from the device's header");
            const std::optional<Seen> answer = exchange();
            if (!answer) break;
            const Seen& f = *answer;
            const bool enough = f.data.size() >= step.needs;
            if (enough) store(model, step.code, f.data);
            require(std::memcmp(device->bytes(), model.data(), kCompared) == 0,
                    "the device's record is not what the answers taken carry");
            if (step.code == 0x82) {
                require(published.got == enough, "the last answer did not end the round");
                if (enough)
                    require(published.record.size() == 81 &&
                                std::memcmp(published.record.data(), model.data(), kCompared) == 0,
                            "the record published is not what the answers taken carry");
                break;
            }
            require(link.pending() == enough,
                    "the next request went without a long enough answer, or not after one");
            if (!enough) break;
        }
        require(!link.pending(), "a request is outstanding after the round");

        if (!line.control) continue;
        const FakeLine::Control c = *line.control;
        line.control.reset();
        std::int32_t out = 0;
        int out_len = -1;
        device->DeviceIoControl(c.code, c.code == 106 ? &c.value : nullptr,
                                c.code == 106 ? 2 : 0, &out, sizeof out, out_len);
        require(link.pending(), "a control command sent no request");
        const auto tenths = static_cast<std::uint16_t>(c.value * 10);
        const std::vector<std::uint8_t> data =
            c.code == 100   ? std::vector<std::uint8_t>{0x10}
            : c.code == 102 ? std::vector<std::uint8_t>{0x1F}
                            : std::vector<std::uint8_t>{0x82, static_cast<std::uint8_t>(tenths >> 8),
                                                        static_cast<std::uint8_t>(tenths & 0xFF)};
        require(header_ok(c.code == 106 ? 0x49 : 0x45) && line.request.data == data,
                "a control command's request is not its code's");
        const std::optional<Seen> answer = exchange();
        require(std::memcmp(device->bytes(), model.data(), kCompared) == 0,
                "a control answer changed the record");
        std::int32_t status = 0;
        int status_len = -1;
        device->DeviceIoControl(c.code + 1, nullptr, 0, &status, sizeof status, status_len);
        require(status_len == 4 && status == (!answer ? -1 : answer->code == 0 ? 1 : 3),
                "a control command's status is not what its answer said");
        require(!link.pending(), "a request is outstanding after a control command");
    }

    const tool::LinkStats& s = link.stats();
    require(s.answers == expect.answered, "the link counts another number of answers");
    require(s.timeouts == awaits_given_up, "the link counts another number of timeouts");
    require(s.late == expect.late, "the link counts another number of late answers");
    require(s.discarded_bytes == expect.discarded,
            "the bytes discarded are not those left over, after an answer and after a timeout");
    require(link.framing().frames == expect.frames,
            "the decoder's frames are not the good frames on the line");
    require(expect.raw == expect.bytes, "the raw bytes reported are not the bytes read");
    require(expect.shown_total + expect.not_shown == expect.fed,
            "the frame events do not account for every byte read once");
    return 0;
}
