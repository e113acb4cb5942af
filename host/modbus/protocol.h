// Modbus TCP as this server reads it: the MBAP header that frames each
// request on the stream, the request PDUs of the functions served, and the
// answers. Pure functions of bytes, so the fuzz target and the tests drive
// them as the server does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tool::modbus {

enum Function : std::uint8_t {
    kReadCoils = 0x01,
    kReadDiscreteInputs = 0x02,
    kReadHoldingRegisters = 0x03,
    kReadInputRegisters = 0x04,
    kWriteSingleCoil = 0x05,
    kWriteSingleRegister = 0x06,
    kWriteMultipleCoils = 0x0F,
    kWriteMultipleRegisters = 0x10,
};

// The exception codes this server answers with.
enum Exception : std::uint8_t {
    kIllegalFunction = 0x01,
    kIllegalDataAddress = 0x02,
    kIllegalDataValue = 0x03,
    kServerDeviceFailure = 0x04,
    kServerDeviceBusy = 0x06,
    kGatewayPathUnavailable = 0x0A,
    kGatewayTargetFailed = 0x0B,
};
// Every exception code counts by its place in this list.
inline constexpr Exception kExceptions[] = {
    kIllegalFunction,  kIllegalDataAddress,     kIllegalDataValue,   kServerDeviceFailure,
    kServerDeviceBusy, kGatewayPathUnavailable, kGatewayTargetFailed};
inline constexpr std::size_t kExceptionCount = sizeof kExceptions / sizeof kExceptions[0];
std::size_t exception_index(Exception e);

// The quantities a request may ask for.
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteBits = 1968;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;

// MBAP: transaction id, protocol id 0, the length of what follows (the unit
// id and the PDU), the unit id.
inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxPdu = 253;
inline constexpr std::size_t kMaxAdu = kHeaderSize - 1 + 1 + kMaxPdu;  // 260

// How much of `n` bytes at the front of a stream the next request takes:
// 0 while the header or its PDU is not all in; nullopt when the header is
// no Modbus TCP header (another protocol id, a length of less than 2 or
// more than 254): the stream cannot be read on.
std::optional<std::size_t> frame_size(const std::uint8_t* bytes, std::size_t n);

struct Frame {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    const std::uint8_t* pdu = nullptr;  // into the caller's bytes
    std::size_t pdu_size = 0;           // at least 1: the function code
};

// The frame of `size` bytes that frame_size() measured.
Frame frame_at(const std::uint8_t* bytes, std::size_t size);

// A request read from its PDU.
struct Request {
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    // Writes: the registers, or the coils one per element (0 or 1).
    std::vector<std::uint16_t> values;
};

// The request in `pdu`, or the exception it earns on its own (without
// looking at what is served): 0x01 for a function code not served, 0x03
// for a PDU of the wrong length, a quantity out of the function's bounds,
// a byte count that does not match it, or a coil value other than
// 0x0000 and 0xFF00. A range past address 65535 is 0x02.
struct Parsed {
    Request request;
    std::uint8_t exception = 0;  // 0: `request` holds it
};
Parsed parse_request(const std::uint8_t* pdu, std::size_t size);

// The answers, PDUs without the header.
std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t exception);
std::vector<std::uint8_t> bits_pdu(std::uint8_t function, const std::vector<bool>& bits);
std::vector<std::uint8_t> registers_pdu(std::uint8_t function,
                                        const std::vector<std::uint16_t>& words);
// The echo of a write: single writes echo address and value, multiple
// writes address and quantity.
std::vector<std::uint8_t> write_pdu(const Request& r);

// `pdu` framed for `frame`'s client.
std::vector<std::uint8_t> adu(const Frame& frame, const std::vector<std::uint8_t>& pdu);

}  // namespace tool::modbus
