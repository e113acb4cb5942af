// The Glacio8000 telemetry record: the device's whole data, and the format in
// which it is published (data type 5031), stored in the device history and
// taken back from the cache. Consumers read it by position, so the layout is
// fixed to the byte:
//
//   off size field        content
//     0   4  data_id      the device's data id (little-endian)
//     4  12  analog_42    3 floats from the answer to 0x42
//    16   1  byte_43      data byte 0 of the answer to 0x43
//    17  24  analog_47    6 floats from the answer to 0x47 (odd offsets!)
//    41   6  bits_82_1    bits 0-5 of 0x82 data byte 1, one byte per bit
//    47   1  byte_82_2    0x82 data byte 2
//    48   8  bits_82_3    bits 0-7 of 0x82 data byte 3
//    56   8  bits_82_4    bits 0-7 of 0x82 data byte 4
//    64   8  bits_82_5    bits 0-7 of 0x82 data byte 5
//    72   1  lock_state   lock answer data byte 0
//    73   1  lock_flags   lock answer data byte 1
//    74   7  update_time  leading bytes of the host's time value
//
// Floats are IEEE 754 single precision, least significant byte first. The
// floats of analog_47 sit at odd offsets; they are only ever read and written
// as 4-byte images through store_float()/load_float(), never through a float
// pointer, since an ARM controller may fault on a misaligned access.
#pragma once

#include "framework/host.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct Glacio8000_data_t {
    std::uint32_t data_id;
    float analog_42[3];
    std::uint8_t byte_43;
    float analog_47[6];
    std::uint8_t bits_82_1[6];
    std::uint8_t byte_82_2;
    std::uint8_t bits_82_3[8];
    std::uint8_t bits_82_4[8];
    std::uint8_t bits_82_5[8];
    std::uint8_t lock_state;
    std::uint8_t lock_flags;
    unsigned char update_time[kTimeStampSize];
};
#pragma pack(pop)

namespace glacio {

constexpr std::size_t kRecordSize = 81;

// How a field's bytes are to be read.
enum class FieldKind : std::uint8_t {
    U32,    // unsigned 32-bit, little-endian
    Float,  // IEEE single, little-endian
    Byte,   // one raw byte
    Bit,    // one byte per status bit, 0 or 1 after decoding
    Time,   // the host's time stamp bytes
};

struct RecordField {
    const char* name;    // field name as in the record type
    std::size_t offset;  // byte offset of element 0
    std::size_t count;   // number of elements
    FieldKind kind;      // element type
};

constexpr std::size_t element_size(FieldKind kind) {
    return kind == FieldKind::U32 || kind == FieldKind::Float ? 4
           : kind == FieldKind::Time                          ? kTimeStampSize
                                                              : 1;
}

// The record layout, field by field in declaration order.
constexpr RecordField kRecordLayout[] = {
    {"data_id", offsetof(Glacio8000_data_t, data_id), 1, FieldKind::U32},
    {"analog_42", offsetof(Glacio8000_data_t, analog_42), 3, FieldKind::Float},
    {"byte_43", offsetof(Glacio8000_data_t, byte_43), 1, FieldKind::Byte},
    {"analog_47", offsetof(Glacio8000_data_t, analog_47), 6, FieldKind::Float},
    {"bits_82_1", offsetof(Glacio8000_data_t, bits_82_1), 6, FieldKind::Bit},
    {"byte_82_2", offsetof(Glacio8000_data_t, byte_82_2), 1, FieldKind::Byte},
    {"bits_82_3", offsetof(Glacio8000_data_t, bits_82_3), 8, FieldKind::Bit},
    {"bits_82_4", offsetof(Glacio8000_data_t, bits_82_4), 8, FieldKind::Bit},
    {"bits_82_5", offsetof(Glacio8000_data_t, bits_82_5), 8, FieldKind::Bit},
    {"lock_state", offsetof(Glacio8000_data_t, lock_state), 1, FieldKind::Byte},
    {"lock_flags", offsetof(Glacio8000_data_t, lock_flags), 1, FieldKind::Byte},
    {"update_time", offsetof(Glacio8000_data_t, update_time), 1, FieldKind::Time},
};

// True when the layout table tiles the record without gap or overlap.
constexpr bool layout_is_contiguous() {
    std::size_t next = 0;
    for (const RecordField& f : kRecordLayout) {
        if (f.offset != next) return false;
        next += f.count * element_size(f.kind);
    }
    return next == sizeof(Glacio8000_data_t);
}

static_assert(sizeof(Glacio8000_data_t) == kRecordSize, "record is 81 bytes");
static_assert(layout_is_contiguous(), "layout table covers the record exactly");
static_assert(offsetof(Glacio8000_data_t, data_id) == 0);
static_assert(offsetof(Glacio8000_data_t, analog_42) == 4);
static_assert(offsetof(Glacio8000_data_t, byte_43) == 16);
static_assert(offsetof(Glacio8000_data_t, analog_47) == 17);
static_assert(offsetof(Glacio8000_data_t, bits_82_1) == 41);
static_assert(offsetof(Glacio8000_data_t, byte_82_2) == 47);
static_assert(offsetof(Glacio8000_data_t, bits_82_3) == 48);
static_assert(offsetof(Glacio8000_data_t, bits_82_4) == 56);
static_assert(offsetof(Glacio8000_data_t, bits_82_5) == 64);
static_assert(offsetof(Glacio8000_data_t, lock_state) == 72);
static_assert(offsetof(Glacio8000_data_t, lock_flags) == 73);
static_assert(offsetof(Glacio8000_data_t, update_time) == 74);

inline unsigned char* record_bytes(Glacio8000_data_t& r) {
    return reinterpret_cast<unsigned char*>(&r);
}
inline const unsigned char* record_bytes(const Glacio8000_data_t& r) {
    return reinterpret_cast<const unsigned char*>(&r);
}

// Writes v as its 4-byte little-endian image at dst, touching no other byte.
inline void store_float(unsigned char* dst, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    dst[0] = static_cast<unsigned char>(bits);
    dst[1] = static_cast<unsigned char>(bits >> 8);
    dst[2] = static_cast<unsigned char>(bits >> 16);
    dst[3] = static_cast<unsigned char>(bits >> 24);
}

inline std::uint32_t load_u32(const unsigned char* src) {
    return std::uint32_t{src[0]} | std::uint32_t{src[1]} << 8 | std::uint32_t{src[2]} << 16 |
           std::uint32_t{src[3]} << 24;
}

inline float load_float(const unsigned char* src) {
    const std::uint32_t bits = load_u32(src);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace glacio
