// The exporter on captures written by hand: read chunks cut into frames as
// the host's decoder sees them, noise and cut frames as packets of their own,
// the verdicts on the packets they concern. The file is read back here block
// by block, as the pcapng format describes it.
#include "host/capture/reader.h"
#include "host/pcap/export.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Read {
    std::uint64_t time_us = 0;
    std::string bytes;  // after the upper-PDU tags
    std::uint32_t flags = 0;
    std::vector<std::string> comments;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

// The enhanced packet blocks of a file; fails the test on a block that is not
// whole or a packet that does not name the dissector.
std::vector<Read> packets(const std::string& file, std::uint16_t& link_type) {
    std::vector<Read> out;
    const std::string tags = std::string("\x00\x0c\x00\x08glacio\x00\x00\x00\x00\x00\x00", 16);
    std::size_t at = 0;
    while (at + 12 <= file.size()) {
        const std::uint32_t type = le32(file, at), length = le32(file, at + 4);
        EXPECT_EQ(length % 4, 0u);
        if (length < 12 || at + length > file.size()) {
            ADD_FAILURE() << "a block cut short at " << at;
            break;
        }
        EXPECT_EQ(le32(file, at + length - 4), length);
        if (type == 1) link_type = le16(file, at + 8);
        if (type == 6) {
            Read r;
            r.time_us = std::uint64_t{le32(file, at + 12)} << 32 | le32(file, at + 16);
            const std::uint32_t captured = le32(file, at + 20);
            const std::string data = file.substr(at + 28, captured);
            EXPECT_EQ(data.substr(0, tags.size()), tags);
            r.bytes = data.substr(tags.size());
            std::size_t o = at + 28 + (captured + 3) / 4 * 4;
            while (o + 4 <= at + length - 4) {
                const std::uint16_t code = le16(file, o), n = le16(file, o + 2);
                if (code == 0) break;
                if (code == 2) r.flags = le32(file, o + 4);
                if (code == 1) r.comments.push_back(file.substr(o + 4, n));
                o += 4 + (n + 3u) / 4 * 4;
            }
            out.push_back(r);
        }
        at += length;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

bool has(const Read& r, const std::string& text) {
    for (const std::string& c : r.comments)
        if (c.find(text) != std::string::npos) return true;
    return false;
}

// A capture from its lines after the header.
class Capture {
public:
    explicit Capture(const std::string& body)
        : path_(::testing::TempDir() + "glacio_export_" + std::to_string(getpid()) + ".jsonl") {
        std::ofstream(path_)
            << R"({"event":"header","format":1,"tool":"glacio-host","tool_version":"1.0.0",)"
               R"("plugin":"p.so","port":"/dev/ttyS0","baud":9600,"framing":"8N1","timeout_ms":500,)"
               R"("rounds":1,"start":"2026-12-18T17:20:01.000+00:00",)"
               R"("units":[{"address":1,"interval_ms":1000}]})"
            << "\n"
            << body;
    }
    ~Capture() { std::remove(path_.c_str()); }

    std::vector<Read> exported(std::uint16_t& link_type) const {
        tool::CaptureReader reader(path_);
        std::string file;
        pcap::PcapngWriter w([&file](const std::string& block) { file += block; });
        pcap::export_capture(reader, 1797614401000000, "test", w);
        return packets(file, link_type);
    }

private:
    std::string path_;
};

std::string line(long long us, const std::string& rest) {
    return R"({"time":"2026-12-18T17:20:01.000+00:00","us":)" + std::to_string(us) + "," + rest + "}\n";
}

// The request 0x42 to unit 1 and its good answer (docs/wire.md).
const std::string kRequest = "7E323130313630343230303030464442300D";
const std::string kAnswer =
    "7E323130313630303030303043303045423031324330314332303030303030303030303030463844300D";

TEST(Export, CutsReadsIntoFramesNoiseAndCutFrames) {
    // The answer in two reads behind noise; a stray start byte; a good frame
    // with its checksum changed; a frame the next request cuts short.
    std::string bad = kAnswer;
    bad[bad.size() - 3] = '1';  // the checksum F8D0 becomes F8D1
    const Capture c(line(100, R"("event":"tx","hex":")" + kRequest + "\"") +
                    line(200, R"("event":"rx","hex":"00FF55)" + kAnswer.substr(0, 30) + "\"") +
                    line(300, R"("event":"rx","hex":")" + kAnswer.substr(30) + "7E3231" + bad + "7E32\"") +
                    line(400, R"("event":"request","unit":1,"round":1,"code":"42","result":"answered")") +
                    line(500, R"("event":"tx","hex":")" + kRequest + "\"") +
                    line(600, R"("event":"request","unit":1,"round":2,"code":"42","result":"unanswered","why":"timeout")") +
                    line(700, R"("event":"round","unit":1,"round":2,"result":"abandoned","ms":5,"code":"42","why":"timeout")"));
    std::uint16_t link_type = 0;
    const std::vector<Read> p = c.exported(link_type);
    EXPECT_EQ(link_type, 252);
    ASSERT_EQ(p.size(), 7u);
    // The request, outbound, at the capture's start plus its offset.
    EXPECT_EQ(hex(p[0].bytes), kRequest);
    EXPECT_EQ(p[0].flags, 0x2u);
    EXPECT_EQ(p[0].time_us, 1797614401000100u);
    EXPECT_TRUE(has(p[0], "request 42 to unit 1, round 1: answered"));
    // Noise before the answer, marked as such.
    EXPECT_EQ(hex(p[1].bytes), "00FF55");
    EXPECT_EQ(p[1].flags, 0x1u | 1u << 31);
    EXPECT_TRUE(has(p[1], "noise: 3 bytes"));
    // The answer whole, stamped with the read that completed it.
    EXPECT_EQ(hex(p[2].bytes), kAnswer);
    EXPECT_EQ(p[2].flags, 0x1u);
    EXPECT_EQ(p[2].time_us, 1797614401000300u);
    EXPECT_TRUE(has(p[2], "the answer to request 42 to unit 1, round 1"));
    // Cut short by a start byte.
    EXPECT_EQ(hex(p[3].bytes), "7E3231");
    EXPECT_EQ(p[3].flags, 0x1u | 1u << 26);
    EXPECT_TRUE(has(p[3], "cut short"));
    // The bad checksum.
    EXPECT_EQ(hex(p[4].bytes), bad);
    EXPECT_EQ(p[4].flags, 0x1u | 1u << 24);
    EXPECT_TRUE(has(p[4], "bad checksum"));
    EXPECT_FALSE(has(p[4], "the answer"));
    // Cut short by the next request.
    EXPECT_EQ(hex(p[5].bytes), "7E32");
    EXPECT_TRUE(has(p[5], "the next request left"));
    // The unanswered request and the round's outcome.
    EXPECT_EQ(p[6].flags, 0x2u);
    EXPECT_TRUE(has(p[6], "round 2: unanswered: timeout"));
    EXPECT_TRUE(has(p[6], "unit 1 round 2: abandoned at request 42: timeout"));
}

TEST(Export, LongRunsOfNoiseAndFramesWithoutEndAreBounded) {
    const Capture c(line(100, R"("event":"rx","hex":")" + std::string(2 * 5000, 'A') + "7E" +
                                  std::string(2 * 600, '3') + "\""));
    std::uint16_t link_type = 0;
    const std::vector<Read> p = c.exported(link_type);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].bytes.size(), 4096u);
    EXPECT_EQ(p[1].bytes.size(), 5000u - 4096u);
    EXPECT_EQ(p[2].bytes.size(), 530u);
    EXPECT_EQ(p[2].flags, 0x1u | 1u << 25);
    EXPECT_TRUE(has(p[2], "too long"));
    EXPECT_EQ(p[3].bytes.size(), 601u - 530u);  // noise until the next start byte
}

}  // namespace
