/*
 * Encodes a capture as pcapng blocks. Each method of the writer builds a body in a string, adds
 * its options and their end mark, has block() put the type and the lengths around it, and passes
 * the result to the sink in one call. The writer keeps no state but the sink and does not check
 * the order of calls: section() has to come first, then interface(), then the packets, which refer
 * to interface 0. What the sink throws goes through to the caller.
 */
#include "host/pcap/pcapng.h"

#include <cstring>

namespace pcap {

namespace {

// The same bytes read in either direction, so a reader recognises the block before it knows the
// byte order.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 0x00000001;
constexpr std::uint32_t kEnhancedPacket = 0x00000006;
// Tells a reader the byte order of the section; here it lands in the file as 4D 3C 2B 1A.
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Option codes.
constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kShbUserAppl = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kIfSpeed = 8;
constexpr std::uint16_t kIfTsresol = 9;
// Option codes above 1 count per block type: 2 is the name in an interface block and the flags in
// a packet block.
constexpr std::uint16_t kEpbFlags = 2;

// Upper-PDU tags (big-endian, unlike the blocks around them).
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;

// An option's value is at most 65535 bytes; a longer text is cut.
constexpr std::size_t kMaxOption = 65532;

// Shifting gives the low byte first on any machine: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}
// Pads by the length of the whole string, so what is being padded must have started at a multiple
// of four.
void pad32(std::string& s) {
    while (s.size() % 4 != 0) s.push_back('\0');
}
void option(std::string& s, std::uint16_t code, const std::string& value) {
    // The limit is itself a multiple of four, so a cut value needs no padding.
    const std::size_t n = value.size() < kMaxOption ? value.size() : kMaxOption;
    put16(s, code);
    // The length leaves out the padding: a value of 6 bytes is stored with length 6 and takes 8.
    put16(s, static_cast<std::uint16_t>(n));
    s.append(value, 0, n);
    pad32(s);
}
void end_of_options(std::string& s) {
    put16(s, kOptEnd);
    put16(s, 0);
}

// A block of `type` around `body` (a multiple of four bytes).
std::string block(std::uint32_t type, const std::string& body) {
    // The 12 bytes are the type and the total length, which stands both before and after the body:
    // a body of 28 bytes gives 40.
    const auto total = static_cast<std::uint32_t>(12 + body.size());
    std::string b;
    b.reserve(total);
    put32(b, type);
    put32(b, total);
    b += body;
    put32(b, total);
    return b;
}

// The tags in front of every packet: the dissector's name, padded to 32
// bits, and the end tag.
std::string upper_pdu_tags() {
    std::string t;
    const std::size_t n = std::strlen(kDissectorName);
    // Rounds up to a multiple of four: the six letters of the name give (6 + 3) / 4 * 4 = 8, so
    // two zero bytes follow them. This tag's length does count its padding.
    const std::size_t padded = (n + 3) / 4 * 4;
    t.push_back(static_cast<char>(kTagDissectorName >> 8));
    t.push_back(static_cast<char>(kTagDissectorName & 0xFF));
    t.push_back(static_cast<char>(padded >> 8));
    t.push_back(static_cast<char>(padded & 0xFF));
    t.append(kDissectorName, n);
    t.append(padded - n, '\0');
    t.push_back(static_cast<char>(kTagEnd >> 8));
    t.push_back(static_cast<char>(kTagEnd & 0xFF));
    t.append(2, '\0');
    return t;
}

}  // namespace

void PcapngWriter::section(const std::string& application, const std::string& comment) {
    std::string body;
    put32(body, kByteOrderMagic);
    put16(body, 1);  // major version
    put16(body, 0);  // minor version
    put64(body, ~std::uint64_t{0});  // section length: not given
    if (!comment.empty()) option(body, kOptComment, comment);
    option(body, kShbUserAppl, application);
    end_of_options(body);
    sink_(block(kSectionHeader, body));
}

void PcapngWriter::interface(const std::string& name, const std::string& description,
                             std::uint64_t bits_per_second) {
    std::string body;
    put16(body, kLinkTypeUpperPdu);
    put16(body, 0);  // reserved
    put32(body, 0);  // snap length: none
    option(body, kIfName, name);
    option(body, kIfDescription, description);
    // The speed is an eight-byte binary number, passed to option() as a string of raw bytes.
    std::string speed;
    put64(speed, bits_per_second);
    option(body, kIfSpeed, speed);
    option(body, kIfTsresol, std::string(1, '\x06'));  // microseconds
    end_of_options(body);
    sink_(block(kInterfaceDescription, body));
}

void PcapngWriter::packet(const Packet& p) {
    // Built at the first packet and used again for the rest, as the tags depend on constants
    // alone.
    static const std::string tags = upper_pdu_tags();
    // The tags are part of the packet data and count in both lengths.
    const auto length = static_cast<std::uint32_t>(tags.size() + p.bytes.size());
    // A time before 1970 becomes 0; converted to unsigned it would land far in the future.
    const auto ts = static_cast<std::uint64_t>(p.time_us < 0 ? 0 : p.time_us);
    std::string body;
    body.reserve(32 + length + 64);
    put32(body, 0);  // interface 0
    // The high half of the time goes first, although each half is little-endian in itself.
    put32(body, static_cast<std::uint32_t>(ts >> 32));
    put32(body, static_cast<std::uint32_t>(ts & 0xFFFFFFFFu));
    put32(body, length);  // captured
    put32(body, length);  // on the wire
    body += tags;
    body.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    pad32(body);
    std::string flags;
    put32(flags, p.flags);
    option(body, kEpbFlags, flags);
    for (const std::string& c : p.comments) option(body, kOptComment, c);
    end_of_options(body);
    sink_(block(kEnhancedPacket, body));
}

}  // namespace pcap
