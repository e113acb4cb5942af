// A line's byte stream as the host reads and writes it, whatever carries it:
// a serial port, a raw TCP connection to a serial device server, or a Telnet
// connection with the COM-PORT-OPTION (tcp_line.h, rfc2217.h). Each carries
// the line's bytes unchanged; what it adds on the way stays inside it.
#pragma once

#include "host/wire/serial.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

class Channel {
public:
    virtual ~Channel() = default;
    // As wire::write_all, wire::read_some and wire::drain_input on a serial
    // line's descriptor.
    virtual bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms,
                           int* error) = 0;
    virtual ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) = 0;
    virtual std::size_t drain_input(std::uint8_t* buf, std::size_t cap) = 0;
    // What a Closed read's or a failed write's `error` means on this line.
    virtual std::string error_text(int error) const { return line_error_text(error); }
    // True when a read that returns fewer bytes than asked for leaves none
    // waiting: a serial line's driver hands over all it holds at once; a
    // channel that keeps bytes of its own may not.
    virtual bool short_read_empties() const { return false; }
};

// A serial port held exclusively.
class SerialChannel : public Channel {
public:
    explicit SerialChannel(ExclusiveLine line) : line_(std::move(line)) {}
    int fd() const { return line_.get(); }
    bool write_all(const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) override {
        return wire::write_all(line_.get(), bytes, n, timeout_ms, error);
    }
    ReadResult read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) override {
        return wire::read_some(line_.get(), buf, cap, timeout_ms);
    }
    std::size_t drain_input(std::uint8_t* buf, std::size_t cap) override {
        return wire::drain_input(line_.get(), buf, cap);
    }
    bool short_read_empties() const override { return true; }

private:
    ExclusiveLine line_;
};

}  // namespace wire
