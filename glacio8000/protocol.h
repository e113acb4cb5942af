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

// Stores `words` analog readings from data[0 .. 2*words-1] as float images at dst.
void store_analog(const unsigned char* data, std::size_t words, unsigned char* dst);

// Spreads bits 0 .. count-1 of `byte` over dst[0 .. count-1], bit 0 first.
void spread_bits(std::uint8_t byte, std::size_t count, unsigned char* dst);

// What one answer stores into the record; `data` has at least 12 readable bytes.
using StoreFn = void (*)(const unsigned char* data, Glacio8000_data_t& record);

void store_answer_42(const unsigned char* data, Glacio8000_data_t& record);
void store_answer_43(const unsigned char* data, Glacio8000_data_t& record);
void store_answer_47(const unsigned char* data, Glacio8000_data_t& record);
void store_answer_82(const unsigned char* data, Glacio8000_data_t& record);
void store_answer_lock(const unsigned char* data, Glacio8000_data_t& record);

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

// The row for a command state, or nullptr outside the poll states.
constexpr const PollStep* find_poll_step(std::int32_t state) {
    for (const PollStep& step : kPollSequence)
        if (step.state == state) return &step;
    return nullptr;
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

// True for the command states in which a control answer is awaited.
constexpr bool is_control_state(std::int32_t state) {
    const ControlCode* c = find_control_code(state);
    return c != nullptr && c->action == ControlAction::Send;
}

// The set-point travels as a signed 16-bit word of tenths, high byte first,
// so its magnitude is at most kSetpointMax.
constexpr std::int16_t kSetpointMax = 3276;

// Encodes a set-point from -kSetpointMax to kSetpointMax; any other value is
// refused: false, and `out` is left alone.
bool encode_setpoint(std::int16_t value, unsigned char out[2]);

}  // namespace glacio
