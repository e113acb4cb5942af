#include "glacio8000/protocol.h"

#include <limits>

namespace glacio {

void store_analog(const unsigned char* data, std::size_t words, unsigned char* dst) {
    for (std::size_t i = 0; i < words; ++i)
        store_float(dst + 4 * i, analog_reading(data[2 * i], data[2 * i + 1]));
}

void spread_bits(std::uint8_t byte, std::size_t count, unsigned char* dst) {
    for (std::size_t k = 0; k < count; ++k) dst[k] = static_cast<unsigned char>((byte >> k) & 1u);
}

void store_answer_42(const unsigned char* data, Glacio8000_data_t& record) {
    store_analog(data, 3, record_bytes(record) + offsetof(Glacio8000_data_t, analog_42));
}

void store_answer_43(const unsigned char* data, Glacio8000_data_t& record) {
    record.byte_43 = data[0];
}

void store_answer_47(const unsigned char* data, Glacio8000_data_t& record) {
    store_analog(data, 6, record_bytes(record) + offsetof(Glacio8000_data_t, analog_47));
}

// Data byte 0 carries nothing the record keeps; bits 6 and 7 of byte 1 neither.
void store_answer_82(const unsigned char* data, Glacio8000_data_t& record) {
    spread_bits(data[1], sizeof record.bits_82_1, record.bits_82_1);
    record.byte_82_2 = data[2];
    spread_bits(data[3], sizeof record.bits_82_3, record.bits_82_3);
    spread_bits(data[4], sizeof record.bits_82_4, record.bits_82_4);
    spread_bits(data[5], sizeof record.bits_82_5, record.bits_82_5);
}

void store_answer_lock(const unsigned char* data, Glacio8000_data_t& record) {
    record.lock_state = data[0];
    record.lock_flags = data[1];
}

static_assert(std::int32_t{kSetpointMax} * 10 <= std::numeric_limits<std::int16_t>::max() &&
                  (std::int32_t{kSetpointMax} + 1) * 10 > std::numeric_limits<std::int16_t>::max(),
              "kSetpointMax is the largest set-point whose tenths fit a signed 16-bit word");

bool encode_setpoint(std::int16_t value, unsigned char out[2]) {
    if (value < -kSetpointMax || value > kSetpointMax) return false;
    const auto word = static_cast<std::uint16_t>(std::int32_t{value} * 10);
    out[0] = static_cast<unsigned char>(word >> 8);
    out[1] = static_cast<unsigned char>(word);
    return true;
}

}  // namespace glacio
