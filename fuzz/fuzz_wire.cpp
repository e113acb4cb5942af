// glacio-fuzz-wire: the stand-in host's wire framing fed what a serial line
// may carry: any bytes, in pieces of any size, as a broken unit or a noisy
// line sends them; and any frame content through the encoder.
//
// Input: one mode byte, then the payload.
//   mode bit 0 clear: the payload is line bytes. They are decoded twice, one
//     byte at a time with push() and in pieces of 1 to 64 bytes (sizes taken
//     from the mode byte's upper bits and the bytes themselves) with feed();
//   mode bit 0 set: the payload is a header (4 bytes), a data count (2 bytes,
//     low first, any value), the data, and an output capacity (2 bytes),
//     encoded into a buffer of exactly that capacity.
//
// What must hold: every byte pushed gives the outcome that a reading of the
// frame layout written here, with its own checksum arithmetic, gives for it,
// and every frame handed out is the one its text says; so a frame whose
// checksum is wrong is refused, always. Both ways of feeding give the same
// frames and the same counts; every frame handed out carries at most
// kMaxData bytes and comes back unchanged through encode and a fresh
// decoder; the counts agree with the outcomes reported; feed() takes all
// bytes unless it stops on a frame; encode() writes nothing when the data or
// the buffer is too large or too small and exactly encoded_size(n) bytes
// otherwise, with a checksum that sums the frame to 0, and the frame it wrote
// decodes back, also with its digits in lower case, and is refused with any
// other checksum.
#include "host/wire/framing.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-wire: %s\n", what);
    std::abort();
}

bool same_frame(const wire::Frame& a, const wire::Frame& b) {
    return a.header.version == b.header.version && a.header.address == b.header.address &&
           a.header.device_class == b.header.device_class && a.header.code == b.header.code &&
           a.length == b.length && std::memcmp(a.data.data(), b.data.data(), a.length) == 0;
}

bool same_stats(const wire::DecoderStats& a, const wire::DecoderStats& b) {
    return a.frames == b.frames && a.garbage_bytes == b.garbage_bytes &&
           a.bad_checksum == b.bad_checksum && a.bad_hex == b.bad_hex &&
           a.bad_length == b.bad_length && a.too_long == b.too_long && a.truncated == b.truncated;
}

// Encodes the frame and decodes it with a fresh decoder: it must come back.
void check_round_trip(const wire::Frame& f) {
    require(f.length <= wire::kMaxData, "a frame carries more than kMaxData bytes");
    std::uint8_t line[wire::kMaxFrameSize];
    const std::size_t n = wire::encode(f.header, f.data.data(), f.length, line, sizeof line);
    require(n == wire::encoded_size(f.length), "a decoded frame does not encode");
    wire::Decoder d;
    bool got = false;
    require(d.feed(line, n, got) == n && got && same_frame(d.frame(), f),
            "a decoded frame does not come back through encode and decode");
}

// The digit's value, or -1 when it is none.
int digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

unsigned digits_value(const std::vector<std::uint8_t>& body, std::size_t at, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) v = v << 4 | static_cast<unsigned>(digit(body[at + i]));
    return v;
}

// True when the body's characters up to the checksum, plus the checksum the
// last four digits give, are 0 modulo 65536.
bool sums_to_zero(const std::vector<std::uint8_t>& body) {
    const std::size_t summed = body.size() - wire::kChecksumDigits;
    unsigned long sum = digits_value(body, summed, wire::kChecksumDigits);
    for (std::size_t i = 0; i < summed; ++i) sum += body[i];
    return sum % 65536 == 0;
}

// What the decoder must make of a line, worked out from the frame layout
// alone: the outcome of every byte, and each frame it must hand out.
class LineModel {
public:
    wire::Outcome push(std::uint8_t byte) {
        if (byte == wire::kStartByte) {
            const bool cut = in_frame_;
            in_frame_ = true;
            body_.clear();
            return cut ? wire::Outcome::Truncated : wire::Outcome::None;
        }
        if (!in_frame_) return wire::Outcome::Garbage;
        if (byte == wire::kEndByte) {
            in_frame_ = false;
            return finish();
        }
        if (digit(byte) < 0 || body_.size() == wire::kMaxBody) {
            in_frame_ = false;
            return digit(byte) < 0 ? wire::Outcome::BadHex : wire::Outcome::TooLong;
        }
        body_.push_back(byte);
        return wire::Outcome::None;
    }

    // The frame of the last Frame outcome.
    const wire::Frame& frame() const { return frame_; }

private:
    wire::Outcome finish() {
        const std::size_t n = body_.size();
        if (n < wire::kHeaderDigits + wire::kChecksumDigits || n % 2 != 0)
            return wire::Outcome::BadLength;
        if (!sums_to_zero(body_)) return wire::Outcome::BadChecksum;
        const unsigned length = digits_value(body_, 8, 4);
        if (length > wire::kMaxData ||
            n != wire::kHeaderDigits + 2 * std::size_t{length} + wire::kChecksumDigits)
            return wire::Outcome::BadLength;
        frame_ = wire::Frame{};
        frame_.header.version = static_cast<std::uint8_t>(digits_value(body_, 0, 2));
        frame_.header.address = static_cast<std::uint8_t>(digits_value(body_, 2, 2));
        frame_.header.device_class = static_cast<std::uint8_t>(digits_value(body_, 4, 2));
        frame_.header.code = static_cast<std::uint8_t>(digits_value(body_, 6, 2));
        frame_.length = static_cast<std::uint16_t>(length);
        for (std::size_t i = 0; i < length; ++i)
            frame_.data[i] = static_cast<std::uint8_t>(digits_value(body_, 12 + 2 * i, 2));
        return wire::Outcome::Frame;
    }

    bool in_frame_ = false;
    std::vector<std::uint8_t> body_;
    wire::Frame frame_;
};

void decode_line(std::uint8_t mode, const std::uint8_t* bytes, std::size_t n) {
    wire::Decoder one;
    wire::DecoderStats seen;
    std::vector<wire::Frame> frames;
    LineModel model;
    for (std::size_t i = 0; i < n; ++i) {
        const wire::Outcome outcome = one.push(bytes[i]);
        const wire::Outcome due = model.push(bytes[i]);
        require(outcome == due, due == wire::Outcome::BadChecksum
                                    ? "a frame whose checksum is wrong was not refused for it"
                                    : "a byte gave another outcome than the frame layout says");
        switch (outcome) {
            case wire::Outcome::None: break;
            case wire::Outcome::Frame:
                ++seen.frames;
                require(!one.in_frame(), "the decoder is still in a frame after handing one out");
                require(same_frame(one.frame(), model.frame()),
                        "a frame was handed out that its text does not say");
                check_round_trip(one.frame());
                frames.push_back(one.frame());
                break;
            case wire::Outcome::Garbage: ++seen.garbage_bytes; break;
            case wire::Outcome::BadChecksum: ++seen.bad_checksum; break;
            case wire::Outcome::BadHex: ++seen.bad_hex; break;
            case wire::Outcome::BadLength: ++seen.bad_length; break;
            case wire::Outcome::TooLong: ++seen.too_long; break;
            case wire::Outcome::Truncated: ++seen.truncated; break;
        }
    }
    require(same_stats(one.stats(), seen), "the counts disagree with the outcomes reported");

    wire::Decoder pieces;
    std::size_t at = 0;
    std::size_t next = 0;
    std::size_t piece = 1 + (mode >> 2) % 64;
    while (at < n) {
        const std::size_t len = piece < n - at ? piece : n - at;
        bool got = false;
        const std::size_t took = pieces.feed(bytes + at, len, got);
        require(took <= len && (got || took == len), "feed() left bytes without a frame");
        require(took > 0 || len == 0, "feed() took nothing");
        at += took;
        if (got) {
            require(next < frames.size() && same_frame(pieces.frame(), frames[next]),
                    "feeding in pieces gave another frame than feeding byte by byte");
            ++next;
        }
        piece = 1 + bytes[at == n ? 0 : at] % 64;
    }
    require(next == frames.size(), "feeding in pieces gave fewer frames");
    require(same_stats(pieces.stats(), one.stats()), "feeding in pieces gave other counts");
}

void encode_frame(const std::uint8_t* bytes, std::size_t n) {
    std::size_t at = 0;
    auto u8 = [&] { return at < n ? bytes[at++] : std::uint8_t{0}; };
    wire::Header h;
    h.version = u8();
    h.address = u8();
    h.device_class = u8();
    h.code = u8();
    const std::size_t count = u8() | std::size_t{u8()} << 8;
    std::vector<std::uint8_t> data(count < 4096 ? count : 4096);
    for (std::uint8_t& b : data) b = u8();
    const std::size_t cap = u8() | std::size_t{u8()} << 8;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[cap + 1]);
    out[cap] = 0xA5;
    const std::size_t written = wire::encode(h, data.data(), data.size(), out.get(), cap);
    require(out[cap] == 0xA5, "encode() wrote past its buffer");
    const std::size_t size = wire::encoded_size(data.size());
    if (data.size() > wire::kMaxData || size > cap) {
        require(written == 0, "encode() wrote a frame that cannot be");
        return;
    }
    require(written == size, "encode() wrote a frame of the wrong size");
    std::vector<std::uint8_t> body(out.get() + 1, out.get() + written - 1);
    require(out[0] == wire::kStartByte && out[written - 1] == wire::kEndByte,
            "encode() wrote a frame without its start and end bytes");
    for (std::uint8_t c : body)
        require(digit(c) >= 0 && !std::islower(c), "encode() wrote other than upper-case digits");
    require(sums_to_zero(body), "encode() wrote a checksum that does not sum the frame to 0");
    wire::Decoder d;
    bool got = false;
    require(d.feed(out.get(), written, got) == written && got, "an encoded frame does not decode");
    wire::Frame f;
    f.header = h;
    f.length = static_cast<std::uint16_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    require(same_frame(d.frame(), f), "an encoded frame decodes to another");

    // The same frame with lower-case digits, and its checksum over those.
    std::vector<std::uint8_t> lower(out.get(), out.get() + written);
    const std::size_t summed = written - 2 - wire::kChecksumDigits;
    for (std::size_t i = 1; i <= summed; ++i)
        lower[i] = static_cast<std::uint8_t>(std::tolower(lower[i]));
    unsigned sum = 0;
    for (std::size_t i = 1; i <= summed; ++i) sum += lower[i];
    std::snprintf(reinterpret_cast<char*>(&lower[1 + summed]), wire::kChecksumDigits + 1, "%04x",
                  (65536 - sum % 65536) % 65536);
    lower[written - 1] = wire::kEndByte;
    wire::Decoder low;
    require(low.feed(lower.data(), lower.size(), got) == lower.size() && got &&
                same_frame(low.frame(), f),
            "a frame in lower-case digits decodes to another");

    // Any other checksum, here one off by a delta taken from the frame, is
    // refused for it.
    const unsigned delta = 1 + (sum + f.header.code) % 65535;
    const unsigned wrong = (65536 - sum % 65536 + delta) % 65536;
    std::snprintf(reinterpret_cast<char*>(&lower[1 + summed]), wire::kChecksumDigits + 1, "%04X",
                  wrong);
    lower[written - 1] = wire::kEndByte;
    wire::Decoder bad;
    wire::Outcome last = wire::Outcome::None;
    for (std::uint8_t c : lower) last = bad.push(c);
    require(last == wire::Outcome::BadChecksum && bad.stats().frames == 0,
            "a frame with a wrong checksum was not refused for it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        encode_frame(data + 1, size - 1);
    else
        decode_line(data[0], data + 1, size - 1);
    return 0;
}
