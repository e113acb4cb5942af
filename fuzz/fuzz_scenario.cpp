// glacio-fuzz-scenario: glacio-sim's scenario reader given any text, through
// the tools' one JSON reader as glacio-sim reads a file, and the unit built
// from a scenario it takes given any line bytes, as glacio-sim feeds them:
// through the wire decoder, each good frame to Unit::respond.
//
// Input: the scenario text up to the first NUL byte (all of the input when
// there is none), then the line as items until the input ends. An item is a
// tag byte and its operands; an operand beyond the end reads as 0.
//   tag % 4 == 0  raw: n, n bytes put on the line as they are
//   tag % 4 == 1  request: code, n (% 8), n data bytes, framed with the
//                 scenario's version, address and device class
//   tag % 4 == 2  request with any header: version, address, class, code,
//                 n (% 8), n data bytes
//   tag % 4 == 3  a request the driver sends: tag / 4 picks a poll request
//                 or a control request (its lead byte, and for a set-point
//                 two more bytes from the input), framed as for tag 1
//
// What must hold:
//  - the JSON reader throws nothing but JsonSyntaxError, whose message is
//    one line; loading throws nothing but ScenarioError, whose message is one
//    line naming the scenario; a scenario it returns can be served: a supported
//    line speed, an answer to every poll request of the driver's round with
//    at least the data bytes the round needs and at most kMaxData;
//  - a frame for another address gets no reply and is not counted; any
//    other is counted, and gets no reply only inside the silent stretch or
//    on a drop;
//  - a reply is at most one frame and a little noise, ends with the frame,
//    and that frame decodes with a good checksum unless the corrupt fault hit
//    (then it is refused for its checksum, and is good once the checksum is
//    made right); it carries the scenario's version, address and device
//    class; the error fault gives its code and no data; otherwise a request
//    in another version gets 0x01, one of another device class or with an
//    unknown code 0x04, a poll request with data 0x03 and without data the
//    scenario's answer (one byte short on the short fault), a control
//    request with the wrong data count 0x03, with an unknown command byte
//    0x05, and otherwise 0x00 or the scenario's refusal code; only the poll
//    answer carries data;
//  - the reply waits late_ms on the late fault and 0 otherwise, goes byte by
//    byte on the bytewise fault only, and its note is one line.
#include "glacio8000/protocol.h"
#include "host/input/json_input.h"
#include "host/sim/scenario.h"
#include "host/sim/unit.h"
#include "host/wire/framing.h"
#include "host/wire/serial.h"
#include "fuzz/input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-scenario: %s\n", what);
    std::abort();
}

// Line noise ahead of an answer is a few bytes; anything near a second
// frame's worth is not a reply.
constexpr std::size_t kMaxReply = wire::kMaxFrameSize + 32;

using fuzzing::Input;

// A request of the driver's round (no lead byte) or one of its control
// requests.
struct KnownRequest {
    std::uint8_t code;
    bool lead;
    std::uint8_t lead_byte;
    bool setpoint;
};

std::vector<KnownRequest> known_requests() {
    std::vector<KnownRequest> out;
    for (const glacio::PollStep& s : glacio::kPollSequence)
        if (s.request != 0) out.push_back({s.request, false, 0, false});
    for (const glacio::ControlCode& c : glacio::kControlCodes)
        if (c.action == glacio::ControlAction::Send)
            out.push_back({c.request, true, c.lead, c.setpoint});
    return out;
}

void put_frame(std::vector<std::uint8_t>& line, const wire::Header& h,
               const std::vector<std::uint8_t>& data) {
    std::uint8_t frame[wire::kMaxFrameSize];
    const std::size_t n = wire::encode(h, data.data(), data.size(), frame, sizeof frame);
    line.insert(line.end(), frame, frame + n);
}

std::vector<std::uint8_t> read_line(Input& in, const sim::Scenario& s) {
    static const std::vector<KnownRequest> known = known_requests();
    std::vector<std::uint8_t> line;
    const wire::Header own{s.version, s.address, s.device_class, 0};
    while (!in.empty()) {
        const std::uint8_t tag = in.u8();
        std::vector<std::uint8_t> data;
        wire::Header h = own;
        switch (tag % 4) {
            case 0: {
                const std::size_t n = in.u8();
                for (std::size_t i = 0; i < n; ++i) line.push_back(in.u8());
                continue;
            }
            case 1: h.code = in.u8(); break;
            case 2:
                h.version = in.u8();
                h.address = in.u8();
                h.device_class = in.u8();
                h.code = in.u8();
                break;
            case 3: {
                const KnownRequest& k = known[(tag / 4u) % known.size()];
                h.code = k.code;
                if (k.lead) data.push_back(k.lead_byte);
                if (k.setpoint) data.insert(data.end(), {in.u8(), in.u8()});
                put_frame(line, h, data);
                continue;
            }
        }
        data.resize(in.u8() % 8u);
        for (std::uint8_t& b : data) b = in.u8();
        put_frame(line, h, data);
    }
    return line;
}

bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == std::string::npos;
}

// Parses the text; false when the reader refused it, as it may.
bool parse(const std::uint8_t* data, std::size_t size, Json::Value& root) {
    try {
        root = input::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
        return true;
    } catch (const input::JsonSyntaxError& e) {
        require(one_line(e.what()), "a JSON syntax error is not one line");
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glacio-fuzz-scenario: the JSON reader threw: %s\n", e.what());
        std::abort();
    }
}

// Loads the scenario; false when the reader refused it, as it may.
bool load(const Json::Value& root, sim::Scenario& out) {
    try {
        out = sim::load_scenario(root);
        return true;
    } catch (const sim::ScenarioError& e) {
        const std::string what = e.what();
        require(one_line(what) && what.rfind("scenario", 0) == 0,
                "a scenario error is not one line naming the scenario");
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glacio-fuzz-scenario: loading threw: %s\n", e.what());
        std::abort();
    }
}

void check_scenario(const sim::Scenario& s) {
    require(wire::is_supported_baud(s.baud), "a scenario was taken with a line speed no port sets");
    for (const glacio::PollStep& step : glacio::kPollSequence) {
        if (step.request == 0) continue;
        const sim::PollAnswer* a = s.answer_for(step.request);
        require(a != nullptr, "a scenario has no answer to a request of the round");
        require(a->data.size() >= step.min_length && a->data.size() <= wire::kMaxData,
                "a scenario's answer does not have the data bytes the round needs");
    }
    require(s.faults.late_ms >= 0 && s.faults.byte_gap_ms >= 0, "a scenario has a negative time");
}

bool sums_to_zero(const std::uint8_t* body, std::size_t n) {
    unsigned long sum = 0;
    for (std::size_t i = 0; i + wire::kChecksumDigits < n; ++i) sum += body[i];
    unsigned check = 0;
    for (std::size_t i = n - wire::kChecksumDigits; i < n; ++i) {
        const unsigned c = body[i];
        check = check << 4 | (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return (sum + check) % 65536 == 0;
}

// The frame at the end of a reply, with the checksum refused when `corrupt`.
wire::Frame reply_frame(const std::vector<std::uint8_t>& bytes, bool corrupt) {
    require(!bytes.empty() && bytes.size() <= kMaxReply, "a reply is empty or too long");
    wire::Decoder d;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        require(d.push(bytes[i]) != wire::Outcome::Frame, "a reply holds more than one frame");
    const wire::Outcome last = d.push(bytes.back());
    if (!corrupt) {
        require(last == wire::Outcome::Frame, "a reply does not end with a good frame");
        return d.frame();
    }
    require(last == wire::Outcome::BadChecksum, "a corrupt reply was not refused for its checksum");
    // The same frame with its checksum made right must be good.
    std::size_t start = bytes.size();
    while (start > 0 && bytes[start - 1] != wire::kStartByte) --start;
    require(start > 0, "a corrupt reply has no start byte");
    std::vector<std::uint8_t> fixed(bytes.begin() + static_cast<std::ptrdiff_t>(start) - 1,
                                    bytes.end());
    const std::size_t body = fixed.size() - 2;
    require(!sums_to_zero(fixed.data() + 1, body),
            "a corrupt reply has a checksum that sums right");
    unsigned long sum = 0;
    for (std::size_t i = 1; i + wire::kChecksumDigits <= body; ++i) sum += fixed[i];
    char digits[wire::kChecksumDigits + 1];
    std::snprintf(digits, sizeof digits, "%04lX", (65536 - sum % 65536) % 65536);
    std::memcpy(&fixed[1 + body - wire::kChecksumDigits], digits, wire::kChecksumDigits);
    wire::Decoder again;
    bool got = false;
    again.feed(fixed.data(), fixed.size(), got);
    require(got, "a corrupt reply is not a good frame once its checksum is right");
    return again.frame();
}

// The return code the unit owes a request, before any fault.
std::uint8_t due_code(const sim::Scenario& s, const wire::Frame& req) {
    static const std::vector<KnownRequest> known = known_requests();
    const wire::Header& h = req.header;
    if (h.version != s.version) return wire::kRtnVersion;
    if (h.device_class != s.device_class) return wire::kRtnCommand;
    if (s.answer_for(h.code) != nullptr)
        return req.length == 0 ? wire::kRtnNormal : wire::kRtnLength;
    bool control = false;
    for (const KnownRequest& k : known) {
        if (!k.lead || k.code != h.code) continue;
        control = true;
        if (req.length != (k.setpoint ? 3u : 1u)) return wire::kRtnLength;
    }
    if (!control) return wire::kRtnCommand;
    for (const KnownRequest& k : known)
        if (k.lead && k.code == h.code && k.lead_byte == req.data[0])
            return s.control_accept ? wire::kRtnNormal : s.refuse_code;
    return wire::kRtnData;
}

void check_reply(const sim::Unit& unit, const wire::Frame& req, const sim::Reply& r,
                 unsigned long long before) {
    const sim::Scenario& s = unit.scenario();
    require(one_line(r.note) || (!r.send && r.note.empty()), "a reply's note is not one line");
    if (req.header.address != s.address) {
        require(!r.send && r.bytes.empty() && unit.requests() == before,
                "a frame for another address was answered or counted");
        return;
    }
    const unsigned long long n = before + 1;
    require(unit.requests() == n, "a request was not counted once");
    const sim::Faults& f = s.faults;
    const bool silent = n > f.silent_after && n - f.silent_after <= f.silent_count;
    if (silent || f.drop.hits(n)) {
        require(!r.send && r.bytes.empty(), "a request answered in silence or on a drop");
        return;
    }
    require(r.send, "a request got no reply");
    require(r.delay_ms == (f.late.hits(n) ? f.late_ms : 0), "a reply waits other than it must");
    require(f.bytewise.hits(n) ? r.byte_gap_ms > 0 && r.byte_gap_ms <= 1000 : r.byte_gap_ms == 0,
            "a reply goes byte by byte other than it must");

    const wire::Frame a = reply_frame(r.bytes, f.corrupt.hits(n));
    require(a.header.version == s.version && a.header.address == s.address &&
                a.header.device_class == s.device_class,
            "a reply does not carry the scenario's version, address and device class");
    const sim::PollAnswer* poll = s.answer_for(req.header.code);
    if (f.error.hits(n)) {
        require(a.header.code == f.error_code && a.length == 0,
                "the error fault did not give its code and no data");
        return;
    }
    require(a.header.code == due_code(s, req),
            "a reply has another return code than the request calls for");
    if (a.header.code != wire::kRtnNormal || poll == nullptr) {
        require(a.length == 0, "a reply other than a poll answer carries data");
        return;
    }
    std::vector<std::uint8_t> data = poll->data;
    if (f.short_answer.hits(n) && !data.empty()) data.pop_back();
    require(a.length == data.size() && std::equal(data.begin(), data.end(), a.data.begin()),
            "a poll answer is not the scenario's answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const void* nul = std::memchr(data, 0, size);
    const std::size_t text_size =
        nul == nullptr ? size
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data);
    Json::Value root;
    if (!parse(data, text_size, root)) return 0;
    sim::Scenario scenario;
    if (!load(root, scenario)) return 0;
    check_scenario(scenario);

    const std::size_t rest = text_size < size ? text_size + 1 : size;
    Input in(data + rest, size - rest);
    const std::vector<std::uint8_t> line = read_line(in, scenario);
    sim::Unit unit(scenario);
    wire::Decoder decoder;
    for (std::uint8_t b : line) {
        if (decoder.push(b) != wire::Outcome::Frame) continue;
        const unsigned long long before = unit.requests();
        const sim::Reply reply = unit.respond(decoder.frame());
        check_reply(unit, decoder.frame(), reply, before);
    }
    return 0;
}
