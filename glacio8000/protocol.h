// Wire logic of the Glacio8000 unit: the poll sequence, the decoding of its
// answers into the record, and the control commands.
//
// Everything here is pure: functions over byte buffers and constant tables,
// with no host calls and no allocation. The device (device.cpp) drives them.
//
// Answer data as the host hands it over (PMBusFrame::data):
//
//   0x42  | w0 hi | w0 lo | w1 hi | w1 lo | w2 hi | w2 lo | ...      (>= 12 bytes)
//   0x43  | b0 | . | . | .                                          (>=  4 bytes)
//   0x47  | w0 hi | w0 lo | ... | w5 hi | w5 lo |                   (>= 12 bytes)
//   0x82  | -- | bits 0-5 | raw | bits 0-7 | bits 0-7 | bits 0-7 | . (>= 12 bytes)
//   lock  | lock_state | lock_flags | . | .                          (>=  4 bytes)
//
// An analog word is unsigned, high byte first, in tenths of the unit.
#pragma once

#include "glacio8000/record.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace glacio {

// Device class code carried by every request to the unit.
constexpr std::uint8_t kDeviceClass = 0x60;

// --- Decoding -------------------------------------------------------------

// The reading of one analog word: the float nearest to word / 10. It is a
// true single-precision division; multiplying by 0.1f gives another float for
// about one word in five.
inline float analog_reading(std::uint8_t high, std::uint8_t low) {
    const auto word = static_cast<std::uint16_t>(high << 8 | low);
    return static_cast<float>(word) / 10.0f;
}

namespace detail {
template <std::size_t... I>
void store_readings(const unsigned char* data, unsigned char* dst, std::index_sequence<I...>) {
    (store_float(dst + 4 * I, analog_reading(data[2 * I], data[2 * I + 1])), ...);
}
}  // namespace detail

// Stores `Words` analog readings from data[0 .. 2*Words-1] as float images at dst.
template <std::size_t Words>
void store_analog(const unsigned char* data, unsigned char* dst) {
    detail::store_readings(data, dst, std::make_index_sequence<Words>{});
}

// The eight bits of `byte` as eight flags, flag k (0 or 1) in byte k of the
// result, counted from the least significant. Byte k of `picked` holds bit k
// of `byte` in its own bit k; adding 0x7F to every byte carries any such bit
// into bit 7 without reaching the next byte.
constexpr std::uint64_t bit_flags(std::uint8_t byte) {
    const std::uint64_t picked = (byte * 0x0101010101010101ull) & 0x8040201008040201ull;
    return ((picked + 0x7F7F7F7F7F7F7F7Full) >> 7) & 0x0101010101010101ull;
}

namespace detail {
template <std::size_t N, std::size_t... K>
void store_flags(std::uint64_t flags, std::uint8_t (&dst)[N], std::index_sequence<K...>) {
    ((dst[K] = static_cast<std::uint8_t>(flags >> (8 * K))), ...);
}
}  // namespace detail

// Spreads bits 0 .. N-1 of `byte` over dst[0 .. N-1], bit 0 first, each
// element 0 or 1.
template <std::size_t N>
void spread_bits(std::uint8_t byte, std::uint8_t (&dst)[N]) {
    static_assert(N <= 8, "a byte has eight bits");
    detail::store_flags(bit_flags(byte), dst, std::make_index_sequence<N>{});
}

// What one answer stores into the record; `data` has at least 12 readable bytes.
// Inline, so that the device's handler of each poll row has its store in place.
using StoreFn = void (*)(const unsigned char* data, Glacio8000_data_t& record);

inline void store_answer_42(const unsigned char* data, Glacio8000_data_t& record) {
    store_analog<3>(data, record_bytes(record) + offsetof(Glacio8000_data_t, analog_42));
}

inline void store_answer_43(const unsigned char* data, Glacio8000_data_t& record) {
    record.byte_43 = data[0];
}

inline void store_answer_47(const unsigned char* data, Glacio8000_data_t& record) {
    store_analog<6>(data, record_bytes(record) + offsetof(Glacio8000_data_t, analog_47));
}

// Data byte 0 carries nothing the record keeps; bits 6 and 7 of byte 1 neither.
inline void store_answer_82(const unsigned char* data, Glacio8000_data_t& record) {
    spread_bits(data[1], record.bits_82_1);
    record.byte_82_2 = data[2];
    spread_bits(data[3], record.bits_82_3);
    spread_bits(data[4], record.bits_82_4);
    spread_bits(data[5], record.bits_82_5);
}

inline void store_answer_lock(const unsigned char* data, Glacio8000_data_t& record) {
    record.lock_state = data[0];
    record.lock_flags = data[1];
}

// --- Poll sequence ----------------------------------------------------------

// One row per command state in which an answer can arrive. A round starts in
// the first row's state with its request and walks the rows through
// next_state; the row whose next_state is 0 ends the round.
struct PollStep {
    std::int32_t state;        // command state when the answer arrives
    std::uint8_t request;      // request this answer belongs to (0: none of ours)
    std::uint16_t min_length;  // smallest accepted length; 0: the frame is not read
    StoreFn store;             // what the answer stores; nullptr: nothing
    std::int32_t next_state;   // state (and so request) that follows; 0: end of round
    int short_result;          // process_payload's result for a too-short answer
};

constexpr PollStep kPollSequence[] = {
    {1, 0x42, 12, store_answer_42, 2, 0},
    {2, 0x85, 0, nullptr, 3, 0},
    {3, 0x43, 4, store_answer_43, 4, 0},
    {4, 0x47, 12, store_answer_47, 5, 0},
    {5, 0x82, 12, store_answer_82, 0, 0},
    // Lock answer: no request of ours leads here, but a host that sets state
    // 6 gets it decoded. A short one is ignored rather than refused.
    {6, 0x00, 4, store_answer_lock, 0, 1},
};

constexpr std::size_t kPollRequests = 5;  // requests in one round
constexpr std::size_t kPollSteps = sizeof kPollSequence / sizeof kPollSequence[0];

// The rows' states run on by one from the first row's, so the row of a state
// is found by subtraction.
constexpr bool poll_states_consecutive() {
    for (std::size_t i = 0; i < kPollSteps; ++i)
        if (kPollSequence[i].state != kPollSequence[0].state + static_cast<std::int32_t>(i))
            return false;
    return true;
}
static_assert(poll_states_consecutive(), "one poll row per state, in state order");

constexpr bool next_states_are_poll_states() {
    for (const PollStep& step : kPollSequence) {
        const std::int32_t next = step.next_state - kPollSequence[0].state;
        if (step.next_state != 0 && (next < 0 || next >= static_cast<std::int32_t>(kPollSteps)))
            return false;
    }
    return true;
}
static_assert(next_states_are_poll_states(), "a round goes on only to a row of the table");

// The index of a command state's row, or kPollSteps outside the poll states.
constexpr std::size_t poll_row(std::int32_t state) {
    // Unsigned, so that a state below the first wraps to a large index.
    const std::uint32_t index =
        static_cast<std::uint32_t>(state) - static_cast<std::uint32_t>(kPollSequence[0].state);
    return index < kPollSteps ? index : kPollSteps;
}

// The row for a command state, or nullptr outside the poll states.
constexpr const PollStep* find_poll_step(std::int32_t state) {
    const std::size_t row = poll_row(state);
    return row < kPollSteps ? &kPollSequence[row] : nullptr;
}

// The row that follows `step` in a round; `step` must not be one that ends it.
constexpr const PollStep& next_poll_step(const PollStep& step) {
    return kPollSequence[static_cast<std::size_t>(step.next_state - kPollSequence[0].state)];
}

// --- Control commands -------------------------------------------------------

// Control status, as stored by the device and handed out by DeviceIoControl.
enum ControlStatus : std::int32_t {
    CTL_PENDING = -1,     // request sent, no answer yet (also before the first)
    CTL_OK = 1,           // handed over / the unit answered with status 0
    CTL_UNSUPPORTED = 2,  // the code is not one the device handles
    CTL_FAILED = 3,       // the unit answered with a non-zero status
};

enum class ControlAction : std::uint8_t {
    Send,        // send a request to the unit, answer CTL_OK at once
    ReadStatus,  // hand out the status of the last control command
};

struct ControlCode {
    int code;              // DeviceIoControl code
    ControlAction action;  // what the code does
    std::uint8_t request;  // request code sent (Send only)
    std::uint8_t lead;     // data byte 0 of the request (Send only)
    bool setpoint;         // the request carries the set-point behind the lead byte
};

constexpr ControlCode kControlCodes[] = {
    {100, ControlAction::Send, 0x45, 0x10, false},
    {101, ControlAction::ReadStatus, 0, 0, false},
    {102, ControlAction::Send, 0x45, 0x1F, false},
    {103, ControlAction::ReadStatus, 0, 0, false},
    {106, ControlAction::Send, 0x49, 0x82, true},
    {107, ControlAction::ReadStatus, 0, 0, false},
};

// The entry for a code, or nullptr for a code the device does not handle.
constexpr const ControlCode* find_control_code(int code) {
    for (const ControlCode& c : kControlCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// The command states in which a control answer is awaited are the codes that
// send a request. Every poll answer is tested against them first, so they are
// kept as a set of bits over the 32 codes from the smallest one.
constexpr int smallest_control_code() {
    int code = kControlCodes[0].code;
    for (const ControlCode& c : kControlCodes) code = c.code < code ? c.code : code;
    return code;
}
constexpr int kControlCodeBase = smallest_control_code();

constexpr bool control_codes_within_32() {
    for (const ControlCode& c : kControlCodes)
        if (c.code - kControlCodeBase >= 32) return false;
    return true;
}
static_assert(control_codes_within_32(), "the control codes fit the bits of kControlStates");

constexpr std::uint32_t control_states() {
    std::uint32_t states = 0;
    for (const ControlCode& c : kControlCodes)
        if (c.action == ControlAction::Send) states |= std::uint32_t{1} << (c.code - kControlCodeBase);
    return states;
}
constexpr std::uint32_t kControlStates = control_states();

// True for the command states in which a control answer is awaited.
constexpr bool is_control_state(std::int32_t state) {
    // Unsigned, so that a state below the base wraps to a large offset.
    const std::uint32_t offset =
        static_cast<std::uint32_t>(state) - static_cast<std::uint32_t>(kControlCodeBase);
    return offset < 32 && (kControlStates >> offset & 1u) != 0;
}

constexpr bool control_states_are_not_poll_states() {
    for (const PollStep& step : kPollSequence)
        if (is_control_state(step.state)) return false;
    return true;
}
static_assert(control_states_are_not_poll_states(),
              "an answer is a control answer or a poll answer, never both");

// The command state of a device with no exchange under way, as the host
// leaves it before the first: an answer that arrives in it changes nothing.
constexpr std::int32_t kNoExchange = 0;
static_assert(!is_control_state(kNoExchange) && poll_row(kNoExchange) == kPollSteps,
              "an answer in the idle state is neither a control nor a poll answer");

// The set-point travels as a signed 16-bit word of tenths, high byte first,
// so its magnitude is at most kSetpointMax.
constexpr std::int16_t kSetpointMax = 3276;

// Encodes a set-point from -kSetpointMax to kSetpointMax; any other value is
// refused: false, and `out` is left alone.
bool encode_setpoint(std::int16_t value, unsigned char out[2]);

}  // namespace glacio
