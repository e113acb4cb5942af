// glacio-fuzz-modbus: the Modbus TCP server's reading of what a client
// sends: any bytes as the stream of one connection, cut into requests by
// the MBAP header and each answered from a snapshot of one unit (id 1),
// with control on or off.
//
// Input: one mode byte (bit 0: control on; bit 1: the unit is stale), then
// the stream.
//
// What must hold, by this file's own reading of the Modbus application
// protocol and its TCP framing: a header with a protocol id other than 0 or
// a length outside 2..254 ends the stream; every whole frame gets exactly
// one answer, framed with its transaction id, protocol id 0, its unit id
// and a length that counts the unit id and the PDU. An id other than 1
// answers 0x0B. Otherwise the function decides: 1 to 4 read, with a PDU of
// 5 bytes and a quantity of 1..2000 bits or 1..125 registers (else 0x03);
// 5 and 6 write one value, in 5 bytes, a coil only 0x0000 or 0xFF00 (else
// 0x03); 15 and 16 write 1..1968 coils or 1..123 registers with a byte
// count that matches (else 0x03); any other function answers 0x01, as do
// coils and holding registers without control. A good read answers its
// function code, a byte count of 2 per register or one per 8 bits rounded
// up, and that many bytes; a good write echoes its first 5 bytes. A
// well-formed request is otherwise refused only for its range (0x02), its
// value (0x03) or, for a second command while the first waits, as busy
// (0x06); an exception's answer is its function code with bit 7 set and
// the code.
#include "host/modbus/map.h"
#include "host/modbus/protocol.h"
#include "host/modbus/service.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace tool::modbus;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-modbus: %s\n", what);
    std::abort();
}

std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The exception the request's shape earns, 0 when it is well formed.
std::uint8_t shape_exception(const std::uint8_t* pdu, std::size_t n) {
    const std::uint8_t fc = pdu[0];
    switch (fc) {
        case 1:
        case 2:
        case 3:
        case 4: {
            if (n != 5) return 3;
            const unsigned q = word(pdu + 3);
            const unsigned max = fc <= 2 ? 2000 : 125;
            if (q < 1 || q > max) return 3;
            return word(pdu + 1) + q > 65536 ? 2 : 0;
        }
        case 5: {
            if (n != 5) return 3;
            const unsigned v = word(pdu + 3);
            return v == 0 || v == 0xFF00 ? 0 : 3;
        }
        case 6: return n == 5 ? 0 : 3;
        case 15:
        case 16: {
            if (n < 6) return 3;
            const unsigned q = word(pdu + 3);
            const unsigned max = fc == 15 ? 1968 : 123;
            const unsigned bytes = fc == 15 ? (q + 7) / 8 : 2 * q;
            if (q < 1 || q > max || pdu[5] != bytes || n != 6 + bytes) return 3;
            return word(pdu + 1) + q > 65536 ? 2 : 0;
        }
        default: return 1;
    }
}

class Taking : public Commands {
public:
    bool offer(const ServedUnit&, const tool::ControlRequest& r) override {
        require(r.code == 100 || r.code == 102 || r.code == 106,
                "a command of a code that sends one");
        if (taken_) return false;
        taken_ = true;
        return true;
    }

private:
    bool taken_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool control = data[0] & 1;
    tool::UnitInfo info{1, "", "/dev/null"};
    tool::ControlInbox inbox;
    Snapshot snapshot;
    ServedUnit u;
    u.id = 1;
    u.info = &info;
    u.inbox = &inbox;
    u.published_once = true;
    u.stale = data[0] & 2;
    snapshot.units.push_back(u);
    const Service service(register_map(), control);
    Taking commands;

    const std::uint8_t* p = data + 1;
    std::size_t left = size - 1;
    for (unsigned frames = 0; frames < 1000; ++frames) {
        const std::optional<std::size_t> n = frame_size(p, left);
        // The header as this target reads it.
        const bool header_in = left >= 6;
        const bool bad_protocol = (left >= 3 && p[2] != 0) || (left >= 4 && p[3] != 0);
        const std::size_t length = header_in ? word(p + 4) : 0;
        if (bad_protocol || (header_in && (length < 2 || length > 254))) {
            require(!n, "a header that is no Modbus TCP ends the stream");
            break;
        }
        if (!header_in || left < 6 + length) {
            require(n && *n == 0, "a frame not all in waits for more");
            break;
        }
        require(n && *n == 6 + length, "a frame ends where its length says");
        const Frame f = frame_at(p, *n);
        require(f.pdu == p + 7 && f.pdu_size == length - 1 && f.unit == p[6], "the frame's parts");
        const std::uint8_t fc = f.pdu_size > 0 ? f.pdu[0] : 0;
        const Answer a = service.answer(snapshot, f.unit, f.pdu, f.pdu_size, {}, commands);
        const std::vector<std::uint8_t> out = adu(f, a.pdu);
        require(out.size() == 7 + a.pdu.size() && word(out.data()) == word(p) && out[2] == 0 &&
                    out[3] == 0 && word(out.data() + 4) == a.pdu.size() + 1 && out[6] == f.unit,
                "the answer is framed for its request");
        require(a.pdu.size() >= 2, "an answer has a function code and more");

        std::uint8_t expected = 0;
        if (f.unit != 1)
            expected = 0x0B;
        else if (f.pdu_size == 0)
            expected = 1;
        else
            expected = shape_exception(f.pdu, f.pdu_size);
        const bool control_function =
            fc == 1 || fc == 3 || fc == 5 || fc == 6 || fc == 15 || fc == 16;
        if (expected == 0 && control_function && !control) expected = 1;
        if (expected != 0) {
            require(a.exception == expected,
                    "the exception of the request's shape, its id or its function");
        } else {
            // What the map says of the range: addresses and, for writes, values.
            require(a.exception == 0 || a.exception == 2 || a.exception == 3 || a.exception == 6,
                    "a well-formed request is answered, or refused for its range or value");
        }
        if (a.exception != 0) {
            require(a.pdu.size() == 2 && a.pdu[0] == (fc | 0x80) && a.pdu[1] == a.exception,
                    "an exception's PDU");
        } else if (fc <= 4) {
            const unsigned q = word(f.pdu + 3);
            const unsigned bytes = fc <= 2 ? (q + 7) / 8 : 2 * q;
            require(a.pdu[0] == fc && a.pdu[1] == bytes && a.pdu.size() == 2 + bytes,
                    "a read's answer");
        } else {
            require(a.pdu.size() == 5 && std::equal(a.pdu.begin(), a.pdu.end(), f.pdu),
                    "a write's echo");
        }
        p += *n;
        left -= *n;
    }
    return 0;
}
