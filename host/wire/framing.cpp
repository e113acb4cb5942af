#include "host/wire/framing.h"
#include "host/wire/hex.h"

#include <cstring>

namespace wire {

namespace {

// hex_value() of every byte, looked up.
struct HexTable {
    std::int8_t value[256];
};
constexpr HexTable hex_table() {
    HexTable t{};
    for (int c = 0; c < 256; ++c) t.value[c] = static_cast<std::int8_t>(hex_value(static_cast<unsigned char>(c)));
    return t;
}
constexpr HexTable kHex = hex_table();

// Two hex digits that the decoder has already checked.
std::uint8_t byte_at(const std::uint8_t* digits) {
    return static_cast<std::uint8_t>(kHex.value[digits[0]] << 4 | kHex.value[digits[1]]);
}

std::uint16_t word_at(const std::uint8_t* digits) {
    return static_cast<std::uint16_t>(byte_at(digits) << 8 | byte_at(digits + 2));
}

// Every byte's two digits, and their sum for the checksum.
struct DigitPair {
    std::uint8_t digits[2];
    std::uint16_t sum;
};
struct DigitTable {
    DigitPair pair[256];
};
constexpr DigitTable digit_table() {
    DigitTable t{};
    for (int b = 0; b < 256; ++b) {
        t.pair[b].digits[0] = static_cast<std::uint8_t>(kHexDigits[b >> 4]);
        t.pair[b].digits[1] = static_cast<std::uint8_t>(kHexDigits[b & 0x0F]);
        t.pair[b].sum = static_cast<std::uint16_t>(t.pair[b].digits[0] + t.pair[b].digits[1]);
    }
    return t;
}
constexpr DigitTable kDigits = digit_table();

// Writes b's two digits and adds them to `sum`.
std::uint8_t* put_byte(std::uint8_t* out, std::uint8_t b, std::uint32_t& sum) {
    const DigitPair& d = kDigits.pair[b];
    out[0] = d.digits[0];
    out[1] = d.digits[1];
    sum += d.sum;
    return out + 2;
}

std::uint8_t* put_word(std::uint8_t* out, std::uint16_t w, std::uint32_t& sum) {
    return put_byte(put_byte(out, static_cast<std::uint8_t>(w >> 8), sum), static_cast<std::uint8_t>(w),
                    sum);
}

}  // namespace

const char* return_code_text(std::uint8_t rtn) {
    switch (rtn) {
        case kRtnNormal: return "normal";
        case kRtnVersion: return "version not spoken";
        case kRtnChecksum: return "checksum error";
        case kRtnLength: return "length error";
        case kRtnCommand: return "unknown request";
        case kRtnData: return "data not valid";
        case kRtnRefused: return "refused: understood but not carried out";
        default: return "unit-specific error";
    }
}

std::uint16_t checksum(const std::uint8_t* body, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += body[i];
    return static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFFu));
}

std::size_t encode(const Header& header, const std::uint8_t* data, std::size_t n, std::uint8_t* out,
                   std::size_t cap) {
    if (n > kMaxData || cap < encoded_size(n) || (n > 0 && data == nullptr)) return 0;
    std::uint8_t* p = out;
    *p++ = kStartByte;
    std::uint32_t sum = 0;
    p = put_byte(p, header.version, sum);
    p = put_byte(p, header.address, sum);
    p = put_byte(p, header.device_class, sum);
    p = put_byte(p, header.code, sum);
    p = put_word(p, static_cast<std::uint16_t>(n), sum);
    for (std::size_t i = 0; i < n; ++i) p = put_byte(p, data[i], sum);
    std::uint32_t unused = 0;
    p = put_word(p, static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFFu)), unused);
    *p++ = kEndByte;
    return static_cast<std::size_t>(p - out);
}

Outcome Decoder::push(std::uint8_t byte) {
    if (byte == kStartByte) {
        const bool cut = in_frame_;
        in_frame_ = true;
        size_ = 0;
        sum_ = 0;
        if (cut) {
            ++stats_.truncated;
            return Outcome::Truncated;
        }
        return Outcome::None;
    }
    if (!in_frame_) {
        ++stats_.garbage_bytes;
        return Outcome::Garbage;
    }
    if (byte == kEndByte) {
        in_frame_ = false;
        return finish();
    }
    if (kHex.value[byte] < 0) {
        reset();
        ++stats_.bad_hex;
        return Outcome::BadHex;
    }
    if (size_ == body_.size()) {
        reset();
        ++stats_.too_long;
        return Outcome::TooLong;
    }
    body_[size_++] = byte;
    sum_ += byte;
    return Outcome::None;
}

Outcome Decoder::finish() {
    const std::size_t n = size_;
    std::uint32_t sum = sum_;
    size_ = 0;
    sum_ = 0;
    if (n < kHeaderDigits + kChecksumDigits || n % 2 != 0) {
        ++stats_.bad_length;
        return Outcome::BadLength;
    }
    const std::size_t summed = n - kChecksumDigits;
    for (std::size_t i = summed; i < n; ++i) sum -= body_[i];
    if (word_at(&body_[summed]) != static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFFu))) {
        ++stats_.bad_checksum;
        return Outcome::BadChecksum;
    }
    const std::uint16_t length = word_at(&body_[8]);
    if (length > kMaxData || summed != kHeaderDigits + 2 * std::size_t{length}) {
        ++stats_.bad_length;
        return Outcome::BadLength;
    }
    frame_.header = {byte_at(&body_[0]), byte_at(&body_[2]), byte_at(&body_[4]),
                     byte_at(&body_[6])};
    // Beyond the last frame's data the bytes are zero already.
    for (std::size_t i = length; i < frame_.length; ++i) frame_.data[i] = 0;
    frame_.length = length;
    for (std::size_t i = 0; i < length; ++i)
        frame_.data[i] = byte_at(&body_[kHeaderDigits + 2 * i]);
    ++stats_.frames;
    return Outcome::Frame;
}

std::size_t Decoder::take_digits(const std::uint8_t* bytes, std::size_t n) {
    if (!in_frame_) return 0;
    const std::size_t room = body_.size() - size_;
    const std::size_t most = n < room ? n : room;
    std::size_t i = 0;
    std::uint32_t sum = 0;
    while (i < most && kHex.value[bytes[i]] >= 0) sum += bytes[i++];
    if (i == 0) return 0;
    std::memcpy(&body_[size_], bytes, i);
    size_ += i;
    sum_ += sum;
    return i;
}

std::size_t Decoder::feed(const std::uint8_t* bytes, std::size_t n, bool& got_frame) {
    got_frame = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (push(bytes[i]) == Outcome::Frame) {
            got_frame = true;
            return i + 1;
        }
    }
    return n;
}

}  // namespace wire
