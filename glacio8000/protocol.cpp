/*
 * Packs a set-point into the signed big-endian word of tenths that a control request carries.
 */
#include "glacio8000/protocol.h"

#include <limits>

namespace glacio {

static_assert(std::int32_t{kSetpointMax} * 10 <= std::numeric_limits<std::int16_t>::max() &&
                  (std::int32_t{kSetpointMax} + 1) * 10 > std::numeric_limits<std::int16_t>::max(),
              "kSetpointMax is the largest set-point whose tenths fit a signed 16-bit word");

bool encode_setpoint(std::int16_t value, unsigned char out[2]) {
    if (value < -kSetpointMax || value > kSetpointMax) return false;
    // The bound above keeps the product within 16 bits: -5 becomes -50, whose unsigned image
    // 0xFFCE goes out as FF CE.
    const auto word = static_cast<std::uint16_t>(std::int32_t{value} * 10);
    out[0] = static_cast<unsigned char>(word >> 8);
    out[1] = static_cast<unsigned char>(word);
    return true;
}

}  // namespace glacio
