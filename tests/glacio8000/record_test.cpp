// Byte images of the record's floats and the analog scaling.
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using glacio::analog_reading;
using glacio::store_float;

std::array<unsigned char, 4> image(float v) {
    std::array<unsigned char, 8> buf{};
    store_float(buf.data() + 1, v);  // deliberately misaligned
    return {buf[1], buf[2], buf[3], buf[4]};
}

TEST(Record, FloatImageTouchesOnlyItsFourBytes) {
    std::vector<unsigned char> buf(9, 0xEE);
    store_float(buf.data() + 3, 23.5f);
    EXPECT_EQ(buf, (std::vector<unsigned char>{0xEE, 0xEE, 0xEE, 0x00, 0x00, 0xBC, 0x41, 0xEE, 0xEE}));
    EXPECT_EQ(glacio::load_float(buf.data() + 3), 23.5f);
}

// Analog words are unsigned tenths, high byte first, scaled by a true
// single-precision division.
TEST(Record, AnalogWordsScaleByDivision) {
    struct Case {
        std::uint8_t hi, lo;
        std::array<unsigned char, 4> bytes;
    };
    const Case cases[] = {
        {0x00, 0xEB, {0x00, 0x00, 0xBC, 0x41}},  // 23.5
        {0x01, 0x2C, {0x00, 0x00, 0xF0, 0x41}},  // 30.0
        {0xFF, 0xFF, {0x00, 0xCC, 0xCC, 0x45}},  // largest reading, not -0.1
        {0xFF, 0xCE, {0xCD, 0xA4, 0xCC, 0x45}},  // large positive, not negative
        {0x00, 0x09, {0x66, 0x66, 0x66, 0x3F}},  // 0.9: multiplying by 0.1f gives ...67 66 66 3F
        {0x00, 0x00, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.hi) << " " << int(c.lo));
        EXPECT_EQ(image(analog_reading(c.hi, c.lo)), c.bytes);
    }
    EXPECT_EQ(analog_reading(0x00, 0x01), 0.1f);
}

TEST(Record, EveryWordIsTheNearestFloatToItsTenth) {
    for (unsigned word = 0; word <= 0xFFFF; ++word) {
        const float got = analog_reading(static_cast<std::uint8_t>(word >> 8),
                                         static_cast<std::uint8_t>(word));
        ASSERT_EQ(got, static_cast<float>(static_cast<double>(word) / 10.0)) << word;
    }
}

}  // namespace
