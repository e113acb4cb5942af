#include "host/modbus/protocol.h"

namespace tool::modbus {

namespace {

std::uint16_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put_word(std::vector<std::uint8_t>& out, std::uint16_t w) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
}

Parsed refused(std::uint8_t function, std::uint8_t exception) {
    Parsed p;
    p.request.function = function;
    p.exception = exception;
    return p;
}

}  // namespace

std::size_t exception_index(Exception e) {
    for (std::size_t i = 0; i < kExceptionCount; ++i)
        if (kExceptions[i] == e) return i;
    return 0;
}

std::optional<std::size_t> frame_size(const std::uint8_t* bytes, std::size_t n) {
    if (n < 6) {
        // The protocol id is known wrong as soon as it is in.
        if (n >= 4 && (bytes[2] != 0 || bytes[3] != 0)) return std::nullopt;
        if (n >= 3 && bytes[2] != 0) return std::nullopt;
        return 0;
    }
    if (bytes[2] != 0 || bytes[3] != 0) return std::nullopt;
    const std::size_t length = word_at(bytes + 4);
    if (length < 2 || length > kMaxPdu + 1) return std::nullopt;
    const std::size_t size = 6 + length;
    return n >= size ? size : 0;
}

Frame frame_at(const std::uint8_t* bytes, std::size_t size) {
    Frame f;
    f.transaction = word_at(bytes);
    f.unit = bytes[6];
    f.pdu = bytes + kHeaderSize;
    f.pdu_size = size - kHeaderSize;
    return f;
}

Parsed parse_request(const std::uint8_t* pdu, std::size_t size) {
    if (size == 0) return refused(0, kIllegalFunction);
    const std::uint8_t fc = pdu[0];
    Parsed p;
    Request& r = p.request;
    r.function = fc;
    switch (fc) {
        case kReadCoils:
        case kReadDiscreteInputs:
        case kReadHoldingRegisters:
        case kReadInputRegisters: {
            if (size != 5) return refused(fc, kIllegalDataValue);
            r.address = word_at(pdu + 1);
            r.quantity = word_at(pdu + 3);
            const std::uint16_t max = fc <= kReadDiscreteInputs ? kMaxReadBits : kMaxReadRegisters;
            if (r.quantity < 1 || r.quantity > max) return refused(fc, kIllegalDataValue);
            break;
        }
        case kWriteSingleCoil: {
            if (size != 5) return refused(fc, kIllegalDataValue);
            r.address = word_at(pdu + 1);
            const std::uint16_t v = word_at(pdu + 3);
            if (v != 0x0000 && v != 0xFF00) return refused(fc, kIllegalDataValue);
            r.quantity = 1;
            r.values = {static_cast<std::uint16_t>(v == 0xFF00 ? 1 : 0)};
            break;
        }
        case kWriteSingleRegister:
            if (size != 5) return refused(fc, kIllegalDataValue);
            r.address = word_at(pdu + 1);
            r.quantity = 1;
            r.values = {word_at(pdu + 3)};
            break;
        case kWriteMultipleCoils:
        case kWriteMultipleRegisters: {
            if (size < 6) return refused(fc, kIllegalDataValue);
            r.address = word_at(pdu + 1);
            r.quantity = word_at(pdu + 3);
            const std::size_t count = pdu[5];
            const bool coils = fc == kWriteMultipleCoils;
            const std::uint16_t max = coils ? kMaxWriteBits : kMaxWriteRegisters;
            const std::size_t bytes = coils ? (r.quantity + 7u) / 8u : 2u * r.quantity;
            if (r.quantity < 1 || r.quantity > max || count != bytes || size != 6 + count)
                return refused(fc, kIllegalDataValue);
            for (std::size_t i = 0; i < r.quantity; ++i)
                r.values.push_back(coils ? static_cast<std::uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1)
                                         : word_at(pdu + 6 + 2 * i));
            break;
        }
        default: return refused(fc, kIllegalFunction);
    }
    if (std::size_t{r.address} + r.quantity > 0x10000) return refused(fc, kIllegalDataAddress);
    return p;
}

std::vector<std::uint8_t> exception_pdu(std::uint8_t function, std::uint8_t exception) {
    return {static_cast<std::uint8_t>(function | 0x80), exception};
}

std::vector<std::uint8_t> bits_pdu(std::uint8_t function, const std::vector<bool>& bits) {
    std::vector<std::uint8_t> out{function, static_cast<std::uint8_t>((bits.size() + 7) / 8)};
    out.resize(2 + out[1], 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[2 + i / 8] = static_cast<std::uint8_t>(out[2 + i / 8] | 1u << (i % 8));
    return out;
}

std::vector<std::uint8_t> registers_pdu(std::uint8_t function,
                                        const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> out{function, static_cast<std::uint8_t>(2 * words.size())};
    for (const std::uint16_t w : words) put_word(out, w);
    return out;
}

std::vector<std::uint8_t> write_pdu(const Request& r) {
    std::vector<std::uint8_t> out{r.function};
    put_word(out, r.address);
    if (r.function == kWriteSingleCoil)
        put_word(out, r.values.at(0) != 0 ? 0xFF00 : 0x0000);
    else if (r.function == kWriteSingleRegister)
        put_word(out, r.values.at(0));
    else
        put_word(out, r.quantity);
    return out;
}

std::vector<std::uint8_t> adu(const Frame& frame, const std::vector<std::uint8_t>& pdu) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + pdu.size());
    put_word(out, frame.transaction);
    put_word(out, 0);
    put_word(out, static_cast<std::uint16_t>(pdu.size() + 1));
    out.push_back(frame.unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

}  // namespace tool::modbus
