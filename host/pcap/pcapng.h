// pcapng files of the serial line, for Wireshark: a section, one interface
// (the line) and its packets, each packet one frame as the line carried it.
//
// The link type is Wireshark's upper-PDU export (LINKTYPE_WIRESHARK_UPPER_PDU,
// 252): every packet starts with a tag naming the dissector that reads the
// rest ("glacio", deploy/wireshark/glacio.lua), so a file opens decoded
// without any setting, and the dissector is called for our packets only.
// docs/wireshark.md gives the reasons for this choice.
//
// Blocks are written little-endian, whatever the machine, with time stamps
// in microseconds (the interface's default resolution).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pcap {

// The link type of every interface written here.
constexpr std::uint16_t kLinkTypeUpperPdu = 252;
// The dissector the upper-PDU tag of every packet names.
constexpr const char* kDissectorName = "glacio";

// Flags of an enhanced packet block (epb_flags): the direction and the
// link-layer errors Wireshark shows (frame.packet_flags_*).
namespace flag {
constexpr std::uint32_t kInbound = 0x1;             // read from the line
constexpr std::uint32_t kOutbound = 0x2;            // written to the line
constexpr std::uint32_t kCrcError = 1u << 24;       // a frame whose checksum is wrong
constexpr std::uint32_t kTooLong = 1u << 25;        // no end byte within the longest frame
constexpr std::uint32_t kTooShort = 1u << 26;       // a frame cut short
constexpr std::uint32_t kSymbolError = 1u << 31;    // bytes outside any frame: noise
}  // namespace flag

struct Packet {
    std::int64_t time_us = 0;  // microseconds since 1970-01-01T00:00:00Z
    std::vector<std::uint8_t> bytes;  // as on the line
    std::uint32_t flags = 0;
    std::vector<std::string> comments;  // one opt_comment each
};

// Writes the blocks of one section through `sink`, which takes the bytes of
// one block at a time (and throws when it cannot write them).
class PcapngWriter {
public:
    using Sink = std::function<void(const std::string& block)>;
    explicit PcapngWriter(Sink sink) : sink_(std::move(sink)) {}

    // The section header block: the program that wrote it and a comment.
    void section(const std::string& application, const std::string& comment);
    // The one interface description block: the line's name, a description,
    // and its speed in bits a second.
    void interface(const std::string& name, const std::string& description,
                   std::uint64_t bits_per_second);
    // An enhanced packet block on that interface.
    void packet(const Packet& p);

private:
    Sink sink_;
};

}  // namespace pcap
