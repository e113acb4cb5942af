// The fuzzer's bytes read as the fields of a target's actions; past the end
// every read gives 0, so any input is a whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzzing {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
    std::uint16_t u16() {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | u8() << 8);
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        std::int32_t s;
        std::memcpy(&s, &v, sizeof s);
        return s;
    }
    std::vector<unsigned char> bytes(std::size_t n) {
        std::vector<unsigned char> out(n);
        for (unsigned char& b : out) b = u8();
        return out;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace fuzzing
