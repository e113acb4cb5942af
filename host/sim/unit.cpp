/*
 * Plays the unit's side of the line. respond() counts the requests for its address, works out the
 * normal result through answer(), then applies the faults due at that count in a fixed order:
 * silence and drop end the matter early, error and short change the data before encoding, and the
 * rest alter the encoded bytes or their timing. The request counter is what the fault periods run
 * on.
 */
#include "host/sim/unit.h"

#include "glacio8000/protocol.h"
#include "host/wire/hex.h"

#include <cstdio>

namespace sim {

namespace {

// Line noise sent ahead of an answer: junk outside any frame, then the
// start of a frame that never ends, cut off by the real answer's start byte.
constexpr std::uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0x0D, 0x80, wire::kStartByte, '2', '1', '0'};

// The control requests the unit knows: kControlCodes rows that send, keyed
// by request code and lead byte.
const glacio::ControlCode* find_control(std::uint8_t request, std::uint8_t lead) {
    for (const glacio::ControlCode& c : glacio::kControlCodes)
        if (c.action == glacio::ControlAction::Send && c.request == request && c.lead == lead)
            return &c;
    return nullptr;
}

// Finds any row for the request code, whatever its lead byte, so that a wrong length can be told
// from an unknown command byte.
const glacio::ControlCode* find_control_request(std::uint8_t request) {
    for (const glacio::ControlCode& c : glacio::kControlCodes)
        if (c.action == glacio::ControlAction::Send && c.request == request) return &c;
    return nullptr;
}

}  // namespace

std::uint8_t Unit::answer(const wire::Frame& request, std::vector<std::uint8_t>& data,
                          std::string& note) const {
    const wire::Header& h = request.header;
    const std::string code = wire::hex_byte(h.code);
    // Version and device class are tested before the code is looked at, so a mismatch there
    // decides the return code even for an unknown request.
    if (h.version != scenario_.version) {
        note = code + ": version " + wire::hex_byte(h.version) + " not spoken";
        return wire::kRtnVersion;
    }
    if (h.device_class != scenario_.device_class) {
        note = code + ": device class " + wire::hex_byte(h.device_class) + " unknown";
        return wire::kRtnCommand;
    }
    if (const PollAnswer* poll = scenario_.answer_for(h.code)) {
        if (request.length != 0) {
            note = code + ": carries data, takes none";
            return wire::kRtnLength;
        }
        // The one place that fills `data`; on other paths it stays as the caller passed it, which
        // is empty.
        data = poll->data;
        note = code + ": answered";
        return wire::kRtnNormal;
    }
    if (const glacio::ControlCode* any = find_control_request(h.code)) {
        // One command byte, followed by two set-point bytes where the row has one. The length test
        // also has to come before data[0] is read.
        const std::size_t want = any->setpoint ? 3 : 1;
        if (request.length != want) {
            note = code + ": " + std::to_string(request.length) + " data bytes, takes " +
                   std::to_string(want);
            return wire::kRtnLength;
        }
        const glacio::ControlCode* c = find_control(h.code, request.data[0]);
        if (c == nullptr) {
            note = code + ": command byte " + wire::hex_byte(request.data[0]) + " unknown";
            return wire::kRtnData;
        }
        note = code + " " + wire::hex_byte(c->lead);
        if (c->setpoint) {
            // High byte first, in signed tenths: 0x00 0xEB is 235 and prints 23.5, while 0xFF 0xF6
            // is -10 and prints -1.0.
            const auto tenths = static_cast<std::int16_t>(request.data[1] << 8 | request.data[2]);
            char buf[32];
            std::snprintf(buf, sizeof buf, " set-point %.1f", tenths / 10.0);
            note += buf;
        }
        // Refusal comes after the checks above, so a malformed command still gets its own return
        // code from a unit that refuses control.
        if (!scenario_.control_accept) {
            note += ": refused";
            return scenario_.refuse_code;
        }
        note += ": carried out";
        return wire::kRtnNormal;
    }
    note = code + ": unknown request";
    return wire::kRtnCommand;
}

Reply Unit::respond(const wire::Frame& request) {
    Reply reply;
    // Leaves before the counter moves, so traffic for other units does not shift the fault
    // periods.
    if (request.header.address != scenario_.address) return reply;
    const unsigned long long n = ++requests_;
    const Faults& f = scenario_.faults;
    const std::string tag = "#" + std::to_string(n) + " ";
    // The first comparison keeps the unsigned subtraction from wrapping. Silent and dropped
    // requests have been counted already.
    if (n > f.silent_after && n - f.silent_after <= f.silent_count) {
        reply.note = tag + wire::hex_byte(request.header.code) + ": silent";
        return reply;
    }
    if (f.drop.hits(n)) {
        reply.note = tag + wire::hex_byte(request.header.code) + ": dropped";
        return reply;
    }

    std::vector<std::uint8_t> data;
    std::string note;
    std::uint8_t rtn = answer(request, data, note);
    // Overrides even a refusal or a rejected request. Clearing the data here means the short fault
    // below has nothing to cut.
    if (f.error.hits(n)) {
        rtn = f.error_code;
        data.clear();
        note += ", return code " + wire::hex_byte(rtn);
    }
    // Answers without data, such as those to control requests, cannot be shortened; pop_back() on
    // an empty vector is undefined.
    if (f.short_answer.hits(n) && !data.empty()) {
        data.pop_back();
        note += ", short";
    }

    const wire::Header header{scenario_.version, scenario_.address, scenario_.device_class, rtn};
    std::uint8_t frame[wire::kMaxFrameSize];
    // Encoding follows the data faults, so a short answer is framed from the data as already cut.
    const std::size_t size = wire::encode(header, data.data(), data.size(), frame, sizeof frame);
    // With a size of 0 the index size - 2 would wrap around.
    if (f.corrupt.hits(n) && size > 0) {
        // Another hex digit in the checksum's last place: still a well-formed
        // frame, with a checksum that does not match.
        std::uint8_t& digit = frame[size - 2];
        digit = digit == '0' ? '1' : '0';
        note += ", bad checksum";
    }
    // The noise has to be in place first, since the frame is appended behind it.
    if (f.garbage.hits(n)) {
        reply.bytes.assign(std::begin(kNoise), std::end(kNoise));
        note += ", after noise";
    }
    reply.bytes.insert(reply.bytes.end(), frame, frame + size);
    if (f.late.hits(n)) {
        reply.delay_ms = f.late_ms;
        note += ", late";
    }
    if (f.bytewise.hits(n)) {
        // A gap of 0 from the scenario becomes 1 ms. This fault can coincide with a late answer,
        // and then both timings are set.
        reply.byte_gap_ms = f.byte_gap_ms > 0 ? f.byte_gap_ms : 1;
        note += ", byte by byte";
    }
    reply.send = true;
    reply.note = tag + note;
    return reply;
}

}  // namespace sim
