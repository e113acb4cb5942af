// The record that the unit's answers must leave behind, worked out from the
// answer bytes alone. The soak and the fuzz targets keep one of these beside
// each device and compare the device's record with it byte for byte.
//
// It follows the answer layouts the unit documents (see glacio8000/protocol.h)
// instead of calling the driver's decoders, so a decoding fault shows up as a
// difference rather than being copied into the expectation.
#pragma once

#include "glacio8000/record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace proving {

using RecordImage = std::array<unsigned char, glacio::kRecordSize>;

// The lock answer belongs to none of our requests; the poll table gives it 0.
constexpr std::uint8_t kLockAnswer = 0x00;

namespace detail {

// An analog word, high byte first, in tenths, as the 4-byte image of the
// float nearest to word / 10.
inline void put_reading(unsigned char* dst, unsigned char high, unsigned char low) {
    const float reading = static_cast<float>(high * 256u + low) / 10.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &reading, sizeof bits);
    for (int i = 0; i < 4; ++i) dst[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline void put_readings(unsigned char* dst, const unsigned char* data, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) put_reading(dst + 4 * i, data[2 * i], data[2 * i + 1]);
}

// Bits 0 .. count-1 of a status byte, one record byte each, bit 0 first.
inline void put_bits(unsigned char* dst, unsigned char byte, int count) {
    for (int k = 0; k < count; ++k) dst[k] = static_cast<unsigned char>((byte >> k) & 1);
}

}  // namespace detail

// Stores into `record` what the answer to `request` carries; `data` holds at
// least 12 bytes. The answer to 0x85 carries nothing.
inline void apply_answer(std::uint8_t request, const unsigned char* data, RecordImage& record) {
    unsigned char* r = record.data();
    switch (request) {
        case 0x42:
            detail::put_readings(r + offsetof(Glacio8000_data_t, analog_42), data, 3);
            break;
        case 0x43:
            r[offsetof(Glacio8000_data_t, byte_43)] = data[0];
            break;
        case 0x47:
            detail::put_readings(r + offsetof(Glacio8000_data_t, analog_47), data, 6);
            break;
        case 0x82:
            detail::put_bits(r + offsetof(Glacio8000_data_t, bits_82_1), data[1], 6);
            r[offsetof(Glacio8000_data_t, byte_82_2)] = data[2];
            detail::put_bits(r + offsetof(Glacio8000_data_t, bits_82_3), data[3], 8);
            detail::put_bits(r + offsetof(Glacio8000_data_t, bits_82_4), data[4], 8);
            detail::put_bits(r + offsetof(Glacio8000_data_t, bits_82_5), data[5], 8);
            break;
        case kLockAnswer:
            r[offsetof(Glacio8000_data_t, lock_state)] = data[0];
            r[offsetof(Glacio8000_data_t, lock_flags)] = data[1];
            break;
        default:
            break;
    }
}

constexpr std::size_t kTimeOffset = offsetof(Glacio8000_data_t, update_time);

// True when the two records agree in every byte before the time stamp.
inline bool same_values(const unsigned char* a, const unsigned char* b) {
    return std::memcmp(a, b, kTimeOffset) == 0;
}

// True when the record's time stamp is the host's packing of `time`.
inline bool stamped_with(const unsigned char* record, const boost::posix_time::ptime& time) {
    const TimeValue stamp = get_ttime(time);
    return std::memcmp(record + kTimeOffset, stamp.data(), kTimeStampSize) == 0;
}

}  // namespace proving
