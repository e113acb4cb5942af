// The wire framing: encoder, incremental decoder, and the faults a serial
// line brings (noise, broken frames, frames cut short, runaway frames).
#include "host/wire/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const wire::Header kRequest42{0x21, 0x01, 0x60, 0x42};

Bytes encode(const wire::Header& h, const Bytes& data) {
    Bytes out(wire::kMaxFrameSize);
    const std::size_t n = wire::encode(h, data.data(), data.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A frame written by hand: body digits as given, checksum computed over them.
Bytes hand_frame(const std::string& body) {
    const Bytes b = text(body);
    char chk[5];
    std::snprintf(chk, sizeof chk, "%04X", wire::checksum(b.data(), b.size()));
    return text("~" + body + chk + "\r");
}

// Every good frame a decoder yields from `bytes`, fed in pieces of `piece`.
std::vector<wire::Frame> decode_all(wire::Decoder& d, const Bytes& bytes, std::size_t piece) {
    std::vector<wire::Frame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::size_t off = 0;
        while (off < n) {
            bool got = false;
            off += d.feed(bytes.data() + at + off, n - off, got);
            if (got) frames.push_back(d.frame());
        }
        at += n;
    }
    return frames;
}

TEST(Framing, KnownFramesOnTheLine) {
    EXPECT_EQ(encode(kRequest42, {}), text("~210160420000FDB0\r"));
    const Bytes answer42 = {0x00, 0xEB, 0x01, 0x2C, 0x01, 0xC2, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode({0x21, 0x01, 0x60, 0x00}, answer42),
              text("~21016000000C00EB012C01C2000000000000F8D0\r"));
    EXPECT_EQ(encode({0x21, 0x01, 0x60, 0x49}, {0x82, 0x00, 0xFA}).size(), wire::encoded_size(3));
}

TEST(Framing, RoundTripKeepsEveryField) {
    const struct {
        wire::Header header;
        std::size_t length;
    } cases[] = {
        {{0x21, 0x01, 0x60, 0x42}, 0},
        {{0x00, 0x00, 0x00, 0x00}, 1},
        {{0xFF, 0xFE, 0xAB, 0x06}, 12},
        {{0x21, 0x7E, 0x0D, 0x7E}, wire::kMaxData},  // header bytes equal to SOI and EOI
    };
    for (const auto& c : cases) {
        Bytes data(c.length);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 37 + 0x7E);
        const Bytes line = encode(c.header, data);
        ASSERT_EQ(line.size(), wire::encoded_size(c.length));
        wire::Decoder d;
        const auto frames = decode_all(d, line, line.size());
        ASSERT_EQ(frames.size(), 1u) << c.length;
        const wire::Frame& f = frames[0];
        EXPECT_EQ(f.header.version, c.header.version);
        EXPECT_EQ(f.header.address, c.header.address);
        EXPECT_EQ(f.header.device_class, c.header.device_class);
        EXPECT_EQ(f.header.code, c.header.code);
        ASSERT_EQ(f.length, c.length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), f.data.begin()));
        EXPECT_EQ(d.stats().refused(), 0u);
    }
}

TEST(Framing, EncoderRefusesWhatDoesNotFit) {
    Bytes big(wire::kMaxData + 1, 0x11);
    Bytes out(wire::kMaxFrameSize + 10, 0xCC);
    EXPECT_EQ(wire::encode(kRequest42, big.data(), big.size(), out.data(), out.size()), 0u);
    Bytes small(wire::encoded_size(2) - 1, 0xCC);
    EXPECT_EQ(wire::encode(kRequest42, big.data(), 2, small.data(), small.size()), 0u);
    EXPECT_EQ(small, Bytes(small.size(), 0xCC));
}

TEST(Framing, DecoderTakesLowerCaseDigits) {
    wire::Decoder d;
    const auto frames = decode_all(d, hand_frame("2101600000020aff"), 64);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 2);
    EXPECT_EQ(frames[0].data[0], 0x0A);
    EXPECT_EQ(frames[0].data[1], 0xFF);
}

// Each broken frame is counted as what it is, and the good frame right
// behind it still comes through.
TEST(Framing, EveryCorruptionIsCountedAndSurvived) {
    const Bytes good = encode({0x21, 0x01, 0x60, 0x00}, {0x01, 0x02, 0x03, 0x04});
    const auto with = [&](std::function<void(Bytes&)> spoil) {
        Bytes b = good;
        spoil(b);
        return b;
    };
    const struct {
        const char* name;
        Bytes broken;
        wire::Outcome outcome;
        std::uint64_t wire::DecoderStats::*counter;
    } cases[] = {
        {"data digit changed", with([](Bytes& b) { b[14] = b[14] == '1' ? '2' : '1'; }),
         wire::Outcome::BadChecksum, &wire::DecoderStats::bad_checksum},
        {"checksum digit changed",
         with([](Bytes& b) { b[b.size() - 2] = b[b.size() - 2] == '0' ? '1' : '0'; }),
         wire::Outcome::BadChecksum, &wire::DecoderStats::bad_checksum},
        {"version digit changed", with([](Bytes& b) { b[1] = '3'; }), wire::Outcome::BadChecksum,
         &wire::DecoderStats::bad_checksum},
        {"not a hex digit", with([](Bytes& b) { b[5] = 'G'; }), wire::Outcome::BadHex,
         &wire::DecoderStats::bad_hex},
        {"control byte inside", with([](Bytes& b) { b[7] = 0x00; }), wire::Outcome::BadHex,
         &wire::DecoderStats::bad_hex},
        {"length word too big",
         hand_frame("210160000005"
                    "01020304"),
         wire::Outcome::BadLength, &wire::DecoderStats::bad_length},
        {"length word too small",
         hand_frame("210160000003"
                    "01020304"),
         wire::Outcome::BadLength, &wire::DecoderStats::bad_length},
        {"length over the maximum", hand_frame("210160000101"), wire::Outcome::BadLength,
         &wire::DecoderStats::bad_length},
        {"body too short", text("~2101FDB0\r"), wire::Outcome::BadLength,
         &wire::DecoderStats::bad_length},
        {"odd body", hand_frame("2101600000000"), wire::Outcome::BadLength,
         &wire::DecoderStats::bad_length},
        {"empty frame", text("~\r"), wire::Outcome::BadLength, &wire::DecoderStats::bad_length},
        {"runaway frame",
         [] {
             Bytes b{wire::kStartByte};
             b.insert(b.end(), wire::kMaxBody + 1, '0');
             return b;
         }(),
         wire::Outcome::TooLong, &wire::DecoderStats::too_long},
        {"end byte lost", with([](Bytes& b) { b.pop_back(); }), wire::Outcome::Truncated,
         &wire::DecoderStats::truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::Decoder d;
        std::vector<wire::Outcome> outcomes;
        for (std::uint8_t b : c.broken) outcomes.push_back(d.push(b));
        for (std::uint8_t b : good) outcomes.push_back(d.push(b));
        EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), c.outcome), outcomes.end());
        EXPECT_EQ(d.stats().*c.counter, 1u);
        EXPECT_EQ(d.stats().refused(), 1u);
        EXPECT_EQ(outcomes.back(), wire::Outcome::Frame);
        EXPECT_EQ(d.stats().frames, 1u);
        EXPECT_EQ(d.frame().length, 4);
        EXPECT_EQ(d.frame().data[3], 0x04);
    }
}

TEST(Framing, NoiseBetweenFramesIsSkipped) {
    const Bytes a = encode(kRequest42, {});
    const Bytes b = encode({0x21, 0x01, 0x60, 0x00}, {0xAA});
    Bytes line = text("\r\n\xFF junk");
    line.insert(line.end(), a.begin(), a.end());
    line.push_back(wire::kEndByte);  // a stray end byte outside any frame
    line.insert(line.end(), {0x00, 0x80, '2', '1'});
    line.insert(line.end(), b.begin(), b.end());
    wire::Decoder d;
    const auto frames = decode_all(d, line, line.size());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.code, 0x42);
    EXPECT_EQ(frames[1].data[0], 0xAA);
    EXPECT_EQ(d.stats().garbage_bytes, 8u + 1u + 4u);
    EXPECT_EQ(d.stats().refused(), 0u);
}

// Pieces of any size, down to one byte at a time, give the same frames, and
// a buffer holding several frames gives each of them.
TEST(Framing, FeedInAnyPieces) {
    Bytes line;
    for (std::uint8_t code = 0; code < 20; ++code) {
        Bytes data(code % 13, code);
        const Bytes f = encode({0x21, 0x01, 0x60, code}, data);
        line.insert(line.end(), f.begin(), f.end());
        if (code % 3 == 0) line.insert(line.end(), {'x', 0x0D});
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, line.size()}) {
        SCOPED_TRACE(piece);
        wire::Decoder d;
        const auto frames = decode_all(d, line, piece);
        ASSERT_EQ(frames.size(), 20u);
        for (std::uint8_t code = 0; code < 20; ++code) {
            EXPECT_EQ(frames[code].header.code, code);
            EXPECT_EQ(frames[code].length, code % 13);
        }
        EXPECT_EQ(d.stats().refused(), 0u);
    }
}

// Random line noise never breaks the decoder, and a frame sent after noise
// that holds no start byte is always found.
TEST(Framing, SurvivesRandomNoise) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    wire::Decoder d;
    const Bytes good = encode({0x21, 0x01, 0x60, 0x00}, {0x12, 0x34});
    std::uint64_t found = 0;
    for (int burst = 0; burst < 200; ++burst) {
        for (int i = 0; i < 300; ++i) {
            const auto b = static_cast<std::uint8_t>(byte(rng));
            if (d.push(b) == wire::Outcome::Frame) ++found;
        }
        Bytes clean;
        for (int i = 0; i < 20; ++i) {
            auto b = static_cast<std::uint8_t>(byte(rng));
            if (b == wire::kStartByte) b = 0;
            clean.push_back(b);
        }
        clean.push_back(wire::kEndByte);  // ends whatever the noise began
        clean.insert(clean.end(), good.begin(), good.end());
        bool got_good = false;
        for (std::uint8_t b : clean) {
            if (d.push(b) == wire::Outcome::Frame) {
                ++found;
                got_good = d.frame().length == 2 && d.frame().data[0] == 0x12;
            }
        }
        EXPECT_TRUE(got_good) << burst;
    }
    EXPECT_GE(found, 200u);
    EXPECT_EQ(d.stats().frames, found);
}

// take_digits() is push() of each digit it takes, whatever the line holds:
// the same outcomes, frames and counts over good frames, broken ones, noise
// and digits past the longest frame, in reads of any size.
TEST(Framing, DigitsTakenInOneGoAsIfPushedOneByOne) {
    std::mt19937 rng(2318);
    std::uniform_int_distribution<int> pick(0, 9), byte(0, 255), size(1, 600);
    const char digits[] = "0123456789ABCDEFabcdef";
    Bytes line;
    while (line.size() < 400'000) {
        Bytes data(static_cast<std::size_t>(byte(rng)) % 40, static_cast<std::uint8_t>(byte(rng)));
        Bytes f = encode({0x21, 0x01, 0x60, 0x00}, data);
        switch (pick(rng)) {
            case 0: f[1 + static_cast<std::size_t>(byte(rng)) % (f.size() - 2)] ^= 0x01; break;
            case 1: f.resize(f.size() / 2); break;
            case 2: f.push_back(static_cast<std::uint8_t>(byte(rng))); break;
            case 3:
                f.assign(1, wire::kStartByte);
                for (std::size_t i = 0; i < wire::kMaxBody + 5; ++i) f.push_back(digits[i % 22]);
                break;
            default: break;
        }
        line.insert(line.end(), f.begin(), f.end());
    }
    wire::Decoder one, run;
    std::vector<wire::Outcome> by_one, by_run;
    std::vector<std::uint16_t> frames_one, frames_run;
    for (std::uint8_t b : line) {
        by_one.push_back(one.push(b));
        if (by_one.back() == wire::Outcome::Frame) frames_one.push_back(one.frame().length);
    }
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.size(), at + static_cast<std::size_t>(size(rng)));
        while (at < end) {
            const std::size_t n = run.take_digits(line.data() + at, end - at);
            by_run.insert(by_run.end(), n, wire::Outcome::None);
            at += n;
            if (at == end) break;
            by_run.push_back(run.push(line[at++]));
            if (by_run.back() == wire::Outcome::Frame) frames_run.push_back(run.frame().length);
        }
    }
    EXPECT_TRUE(by_one == by_run);
    EXPECT_EQ(frames_one, frames_run);
    EXPECT_GT(frames_one.size(), 1000u);
    EXPECT_EQ(one.stats().refused(), run.stats().refused());
    EXPECT_EQ(one.stats().too_long, run.stats().too_long);
    EXPECT_GT(one.stats().too_long, 0u);
    EXPECT_EQ(one.stats().garbage_bytes, run.stats().garbage_bytes);
}

}  // namespace
