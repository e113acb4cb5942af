// Records and texts of every kind, for the tests that hold a writer to the
// one it replaced: readings of random bits, tenths, whole, tiny and huge
// numbers, NaN and infinities; status bits as a unit sends them (so that
// alarms come and go) or random; texts with quotes, commas, control
// characters, NUL, DEL and bytes that are not UTF-8.
#pragma once

#include "glacio8000/record.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tool::test_data {

inline float float_of(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

class RandomRecords {
public:
    explicit RandomRecords(std::uint32_t seed) : random_(seed) {}

    float reading() {
        switch (pick(8)) {
            case 0: return float_of(static_cast<std::uint32_t>(random_()));
            case 1: return static_cast<float>(pick(20001) - 10000) / 10;
            case 2: return static_cast<float>(pick(2001) - 1000);
            case 3: return std::ldexp(1.0f, static_cast<int>(pick(277)) - 149);
            case 4: return float_of(static_cast<std::uint32_t>(random_()) & 0xFFFFF000u);
            case 5: {
                const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         0.0f,
                                         -0.0f,
                                         std::numeric_limits<float>::max(),
                                         std::numeric_limits<float>::denorm_min(),
                                         1e15f,
                                         2e15f,
                                         9.99999e14f,
                                         123456789.0f,
                                         0.0001f,
                                         0.00001f};
                return special[pick(std::size(special))];
            }
            default: return static_cast<float>(pick(100000)) / 1000;
        }
    }

    std::vector<unsigned char> record() {
        std::vector<unsigned char> r(glacio::kRecordSize);
        for (unsigned char& b : r) b = static_cast<unsigned char>(random_());
        // Status bits mostly as a unit sends them, so that alarms come and go.
        if (pick(2) == 0)
            for (std::size_t i = 41; i < 72; ++i) r[i] &= 1;
        for (const glacio::RecordField& f : glacio::kRecordLayout)
            if (f.kind == glacio::FieldKind::Float)
                for (std::size_t i = 0; i < f.count; ++i)
                    glacio::store_float(r.data() + f.offset + 4 * i, reading());
        return r;
    }

    std::string text() {
        static const char* const kParts[] = {"hall", "/dev/ttyUSB0", "tcp://10.0.0.5:4001", ",",
                                             "\"", "\\", "\n", "\r", "\t", "\x01", "\x1f",
                                             "\x7f", "\xff", "\xc3", "\xc3\xa9", "温度",
                                             "\xed\xa0\x80", "/", " ", "timeout"};
        std::string t;
        const std::size_t parts = pick(4);
        for (std::size_t i = 0; i < parts; ++i) {
            const std::size_t k = pick(std::size(kParts) + 1);
            if (k == std::size(kParts))
                t.push_back('\0');
            else
                t += kParts[k];
        }
        return t;
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    std::uint32_t bits() { return static_cast<std::uint32_t>(random_()); }

private:
    std::mt19937 random_;
};

}  // namespace tool::test_data
