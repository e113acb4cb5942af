// Serial wire framing between the stand-in host and a unit.
//
// Every request and every answer travels as one frame:
//
//   +-----+-----+-----+-----+---------+--------+------------+--------+-----+
//   | SOI | VER | ADR | CID | CMD/RTN | LENGTH |    DATA    | CHKSUM | EOI |
//   +-----+-----+-----+-----+---------+--------+------------+--------+-----+
//   |  ~  |  2  |  2  |  2  |    2    |   4    |   2 x n    |   4    | CR  |
//   +-----+-----+-----+-----+---------+--------+------------+--------+-----+
//   | 7E  | <------------------- body: ASCII hex ------------------> |  0D |
//
//   SOI      start of frame, '~' (0x7E); never appears inside a frame
//   VER      protocol version byte (the device's protocol setting, 0x21)
//   ADR      address of the unit on the line (the device's host flag, 1)
//   CID      device class (0x60 for the air conditioner)
//   CMD/RTN  request code in a request, return code in an answer (0 = normal)
//   LENGTH   n, the number of data bytes, 16 bits, high digit first (0..256)
//   DATA     n bytes
//   CHKSUM   16 bits: the sum of the body's characters from VER to the last
//            DATA digit, plus CHKSUM, is 0 modulo 65536
//   EOI      end of frame, carriage return (0x0D)
//
// Every byte of the body is written as two hex digits, high nibble first;
// the encoder writes upper case, the decoder takes either case (the checksum
// is over the characters as they travel). A request without data is
// 18 bytes on the line; each data byte adds two.
//
// Everything here is pure and allocation-free: frames are written into the
// caller's buffer, and the decoder holds one frame's worth of characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wire {

constexpr std::uint8_t kStartByte = 0x7E;  // '~'
constexpr std::uint8_t kEndByte = 0x0D;    // CR
constexpr std::size_t kMaxData = 256;      // most data bytes one frame carries

constexpr std::size_t kHeaderDigits = 12;  // VER ADR CID CMD/RTN LENGTH
constexpr std::size_t kChecksumDigits = 4;
constexpr std::size_t kMaxBody = kHeaderDigits + 2 * kMaxData + kChecksumDigits;

// Bytes on the line for a frame carrying n data bytes.
constexpr std::size_t encoded_size(std::size_t n) {
    return 1 + kHeaderDigits + 2 * n + kChecksumDigits + 1;
}
constexpr std::size_t kMaxFrameSize = encoded_size(kMaxData);

// Return codes of an answer. 0x01 to 0x04 say that the unit could not take
// the request as it arrived (the line garbled it or it was not addressed to
// what the unit is); any other non-zero code is the unit's verdict on a
// request it did understand.
enum ReturnCode : std::uint8_t {
    kRtnNormal = 0x00,
    kRtnVersion = 0x01,   // protocol version not spoken
    kRtnChecksum = 0x02,  // the request's checksum was wrong
    kRtnLength = 0x03,    // length word or data count not what the request takes
    kRtnCommand = 0x04,   // unknown device class or request code
    kRtnData = 0x05,      // data not valid for the request
    kRtnRefused = 0x06,   // understood, but the unit does not carry it out
};

// True for the return codes that report a request the unit could not take.
constexpr bool is_link_error(std::uint8_t rtn) { return rtn >= kRtnVersion && rtn <= kRtnCommand; }

// A return code in words ("checksum error"); "unit-specific error" for a
// code without a meaning of its own.
const char* return_code_text(std::uint8_t rtn);

struct Header {
    std::uint8_t version = 0;
    std::uint8_t address = 0;
    std::uint8_t device_class = 0;
    std::uint8_t code = 0;  // request code, or return code in an answer
};

struct Frame {
    Header header;
    std::uint16_t length = 0;  // data bytes in `data`
    std::array<std::uint8_t, kMaxData> data{};
};

// The value of CHKSUM for a body of `n` characters (VER to the last DATA digit).
std::uint16_t checksum(const std::uint8_t* body, std::size_t n);

// Writes one frame into out[0 .. cap-1] and returns its size; 0 (nothing
// written) when n exceeds kMaxData or the frame does not fit into cap.
std::size_t encode(const Header& header, const std::uint8_t* data, std::size_t n, std::uint8_t* out,
                   std::size_t cap);

// What the decoder made of the byte just fed.
enum class Outcome : std::uint8_t {
    None,         // nothing completed yet
    Frame,        // a good frame is ready in frame()
    Garbage,      // a byte outside any frame, skipped
    BadChecksum,  // a complete frame whose checksum is wrong
    BadHex,       // a character inside a frame that is not a hex digit
    BadLength,    // a body too short or of odd size, or a length word that
                  // disagrees with the data that arrived
    TooLong,      // no end byte within the longest possible frame
    Truncated,    // a start byte inside a frame: the frame before it is lost
};

struct DecoderStats {
    std::uint64_t frames = 0;
    std::uint64_t garbage_bytes = 0;
    std::uint64_t bad_checksum = 0;
    std::uint64_t bad_hex = 0;
    std::uint64_t bad_length = 0;
    std::uint64_t too_long = 0;
    std::uint64_t truncated = 0;

    // Frames begun but not handed out.
    std::uint64_t refused() const {
        return bad_checksum + bad_hex + bad_length + too_long + truncated;
    }
};

// Incremental frame decoder: bytes go in as they arrive, in pieces of any
// size; good frames come out one at a time. After anything wrong it counts
// the fault and hunts for the next start byte, so one bad frame or a burst of
// line noise costs nothing but what it spoiled.
class Decoder {
public:
    Outcome push(std::uint8_t byte);

    // Feeds bytes up to and including the first one that completes a good
    // frame, and returns how many it took; `got_frame` tells whether frame()
    // now holds one. Feed the rest with another call.
    std::size_t feed(const std::uint8_t* bytes, std::size_t n, bool& got_frame);

    // Takes the hex digits at the start of bytes[0 .. n-1] that push()
    // would take inside a frame, returning None for each, in one go (none
    // outside a frame, and no more than the frame has room for); returns
    // how many it took. Push the byte that stopped it as usual.
    std::size_t take_digits(const std::uint8_t* bytes, std::size_t n);

    // The last good frame; valid until the next push.
    const Frame& frame() const { return frame_; }
    const DecoderStats& stats() const { return stats_; }

    // True while a frame has begun and not yet ended.
    bool in_frame() const { return in_frame_; }
    // Drops a frame in progress without counting it (the counts stay).
    void reset() {
        in_frame_ = false;
        size_ = 0;
        sum_ = 0;
    }

private:
    Outcome finish();

    std::array<std::uint8_t, kMaxBody> body_{};
    std::size_t size_ = 0;
    // The sum of body_[0 .. size_-1], kept as the digits come in.
    std::uint32_t sum_ = 0;
    bool in_frame_ = false;
    Frame frame_;
    DecoderStats stats_;
};

}  // namespace wire
