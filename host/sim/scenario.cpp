/*
 * Builds a playable unit out of a JSON document. load_scenario() checks the members, then fills an
 * Answers object that starts with zeroed data for the poll requests; readings go in first and
 * alarms after them, both by switching on single bits. Which bit to switch on comes from a table
 * made by running the driver's decoders on one-bit inputs. Bits are never cleared again, so a
 * field has to be written from one source, either the scenario or the built-in readings. Input
 * errors leave the load functions as ScenarioError.
 */
#include "host/sim/scenario.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/common/text.h"
#include "host/input/json_input.h"
#include "host/record/reader.h"
#include "host/wire/framing.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// One bit of a record element and the answer bit the driver reads it from.
// Element values: a bit byte is 0 or 1 (bit 0), a byte is itself, and an
// analog reading is its word of tenths.
struct WireBit {
    std::size_t offset;     // record offset of the element
    unsigned value_bit;     // bit of the element's value
    std::uint8_t request;   // answer that carries it
    std::size_t data_byte;  // data byte of that answer
    unsigned data_bit;      // bit of that data byte
};

// Clearing the lowest set bit leaves 0 just when one bit was set: 8 & 7 is 0, so 8 gives bit 3,
// while 6 & 5 is 4 and is refused. On false, `bit` keeps whatever it held, so callers must test
// the result first.
bool single_bit(unsigned long value, unsigned& bit) {
    if (value == 0 || (value & (value - 1)) != 0) return false;
    bit = 0;
    while ((value >> bit) != 1) ++bit;
    return true;
}

// Where element `e` of `f` begins: the place an answer bit lands in.
std::size_t element_offset(const RecordField& f, std::size_t e) { return tool::element_bytes(f, e).begin; }

// The value a decoder left in one element, in the units described above.
unsigned long element_value(const RecordField& f, const tool::RecordReader& record, std::size_t e) {
    switch (f.kind) {
        case FieldKind::Bit:
        case FieldKind::Byte: return record.byte(f, e);
        // Rounding brings the floating-point reading back to a whole number of tenths; a plain
        // cast could drop to the tenth below.
        case FieldKind::Float: return static_cast<unsigned long>(std::lround(record.real(f, e) * 10.0));
        case FieldKind::U32:
        case FieldKind::Time: break;
    }
    // Zero has no set bit, so single_bit() refuses it and these kinds never enter the wire table.
    // read_field() turns them down as well.
    return 0;
}

// Feeds every poll answer's decoder a single set data bit at a time and
// notes which element bit it lands in.
std::vector<WireBit> probe_wire_bits() {
    std::vector<WireBit> bits;
    for (const glacio::PollStep& step : glacio::kPollSequence) {
        // A step without a request has no answer to fill, and one without a decoder cannot be
        // probed.
        if (step.request == 0 || step.store == nullptr) continue;
        for (std::size_t j = 0; j < PMBusFrame::kMinReadableData; ++j) {
            for (unsigned k = 0; k < 8; ++k) {
                unsigned char data[PMBusFrame::kDataCapacity] = {};
                data[j] = static_cast<unsigned char>(1u << k);
                // A fresh zeroed record for each probe, so that whatever is set afterwards comes
                // from the one data bit under test.
                Glacio8000_data_t record{};
                step.store(data, record);
                const tool::RecordReader r(glacio::record_bytes(record));
                for (const RecordField& f : glacio::kRecordLayout) {
                    for (std::size_t e = 0; e < f.count; ++e) {
                        const std::size_t off = element_offset(f, e);
                        unsigned value_bit;
                        // Elements left at 0 or showing several bits are passed over. If bit 3 of
                        // data byte 1 decodes to a reading of 0.8, the value is 8 and the entry
                        // pairs value bit 3 with data byte 1, bit 3. A data bit that shows up in
                        // two elements yields two entries.
                        if (single_bit(element_value(f, r, e), value_bit))
                            bits.push_back({off, value_bit, step.request, j, k});
                    }
                }
            }
        }
    }
    return bits;
}

const std::vector<WireBit>& wire_bits() {
    // The probing runs on the first call; later calls share the same table.
    static const std::vector<WireBit> bits = probe_wire_bits();
    return bits;
}

// --- JSON reading -----------------------------------------------------------

using input::JsonMember;

// Longest periods and delays a scenario may ask for.
constexpr unsigned long long kMaxEvery = 1000000;
constexpr unsigned long long kMaxRequests = 1000000000;

// A member that is absent leaves `p` as it was, and `every` may be given as 0, which
// Periodic::hits() takes as never.
void read_periodic(const JsonMember& m, Periodic& p) {
    if (!m.given()) return;
    m.expect_object({"every"});
    if (m["every"].given())
        p.every = static_cast<unsigned>(m["every"].whole(0, kMaxEvery, "a request count"));
}

// A fault of `every` and one more member: a time in milliseconds.
void read_periodic(const JsonMember& m, Periodic& p, const char* ms_name, int& ms,
                   unsigned long long max_ms) {
    // `ms` and `every` are independent: giving one keeps the default of the other. `max_ms` has to
    // fit an int because of the cast below.
    if (!m.given()) return;
    m.expect_object({"every", ms_name});
    if (m["every"].given())
        p.every = static_cast<unsigned>(m["every"].whole(0, kMaxEvery, "a request count"));
    if (m[ms_name].given())
        ms = static_cast<int>(m[ms_name].whole(0, max_ms, "a time in milliseconds"));
}

std::uint8_t return_code(const JsonMember& m) {
    // Starting the range at 1 keeps a configured refusal or error from carrying code 0, and ending
    // it at 255 keeps the cast from losing bits.
    return static_cast<std::uint8_t>(m.whole(1, 255, "a return code other than 0"));
}

Faults read_faults(const JsonMember& m) {
    Faults f;
    if (!m.given()) return f;
    m.expect_object(
        {"drop", "short", "corrupt", "error", "late", "bytewise", "garbage", "silence"});
    read_periodic(m["drop"], f.drop);
    read_periodic(m["short"], f.short_answer);
    read_periodic(m["corrupt"], f.corrupt);
    read_periodic(m["late"], f.late, "ms", f.late_ms, 60000);
    // A gap of 0 is accepted here; Unit::respond() raises it to 1.
    read_periodic(m["bytewise"], f.bytewise, "gap_ms", f.byte_gap_ms, 1000);
    read_periodic(m["garbage"], f.garbage);
    const JsonMember error = m["error"];
    if (error.given()) {
        error.expect_object({"every", "code"});
        if (error["every"].given())
            f.error.every =
                static_cast<unsigned>(error["every"].whole(0, kMaxEvery, "a request count"));
        if (error["code"].given()) f.error_code = return_code(error["code"]);
    }
    // The two members work as a window: after 10 and requests 3 silence requests 11, 12 and 13.
    // With `after` alone the count stays 0 and nothing is silenced; with `requests` alone the
    // silence begins at the first request.
    const JsonMember quiet = m["silence"];
    if (quiet.given()) {
        quiet.expect_object({"after", "requests"});
        if (quiet["after"].given())
            f.silent_after =
                static_cast<unsigned>(quiet["after"].whole(0, kMaxRequests, "a request count"));
        if (quiet["requests"].given())
            f.silent_count = static_cast<unsigned>(
                quiet["requests"].whole(0, kMaxRequests, "a request count"));
    }
    return f;
}

// --- Record values onto the wire ----------------------------------------------

struct Answers {
    // One entry per poll step that has a request, in poll order, zeroed at the step's minimum
    // length. set() may lengthen the data but does not shorten it.
    std::vector<PollAnswer> list;

    Answers() {
        for (const glacio::PollStep& step : glacio::kPollSequence)
            if (step.request != 0)
                list.push_back({step.request, std::vector<std::uint8_t>(step.min_length, 0)});
    }

    // Sets element value bit `value_bit` of the element at `offset`.
    bool set(std::size_t offset, unsigned value_bit) {
        // Searches for the first place in the wire table that carries this bit and stops there.
        // False means that no decoder was seen to put a data bit into it.
        for (const WireBit& w : wire_bits()) {
            if (w.offset != offset || w.value_bit != value_bit) continue;
            for (PollAnswer& a : list) {
                if (a.request != w.request) continue;
                // A bit can lie beyond the minimum length. With 4 bytes present and data byte 6
                // wanted, the answer grows to 7 bytes and the new ones are zero.
                if (a.data.size() <= w.data_byte) a.data.resize(w.data_byte + 1, 0);
                // Or-ing keeps the neighbouring bits, since several fields or alarms may share a
                // data byte.
                a.data[w.data_byte] =
                    static_cast<std::uint8_t>(a.data[w.data_byte] | 1u << w.data_bit);
                return true;
            }
        }
        return false;
    }

    // Sets the bits of an element's value; `m` is the member that asked for them.
    void set_value(const input::JsonMember& m, std::size_t offset, unsigned long long value,
                   const std::string& what = "the value") {
        // Walks up to the highest set bit: 5 sets bits 0 and 2 and ends at b = 3. A value of 0
        // sets nothing, which is right only because the data starts out zeroed; an element that
        // already holds a value cannot be lowered this way.
        for (unsigned b = 0; value >> b != 0; ++b)
            if ((value >> b & 1u) != 0 && !set(offset, b))
                m.fail(what + " is not carried by any poll answer");
    }
};

const RecordField* find_field(const std::string& name) {
    for (const RecordField& f : glacio::kRecordLayout)
        if (name == f.name) return &f;
    return nullptr;
}

void read_field(Answers& answers, const RecordField& f, const JsonMember& m) {
    switch (f.kind) {
        case FieldKind::Float: {
            const std::string what = "an array of " + std::to_string(f.count) + " readings";
            m.expect_array(what.c_str(), static_cast<long>(f.count));
            for (Json::ArrayIndex e = 0; e < m.size(); ++e) {
                // The upper limit is the largest 16-bit word of tenths, 65535.
                const double x = m[e].number(0.0, 6553.5, "a reading");
                // Rounds to the nearest tenth: 23.5 becomes 235, and 23.46 does too.
                const auto word = static_cast<unsigned long long>(std::lround(x * 10.0));
                answers.set_value(m[e], element_offset(f, e), word);
            }
            break;
        }
        case FieldKind::Byte: answers.set_value(m, element_offset(f, 0), m.whole(0, 255, "a byte")); break;
        case FieldKind::Bit: {
            // Bits may be written as an array with one entry per element or as one number. In the
            // number, bit e belongs to element e, so a mask of 5 sets elements 0 and 2.
            if (m.value().isArray()) {
                const std::string what = "an array of " + std::to_string(f.count) + " bits";
                m.expect_array(what.c_str(), static_cast<long>(f.count));
                for (Json::ArrayIndex e = 0; e < m.size(); ++e)
                    answers.set_value(m[e], element_offset(f, e), m[e].whole(0, 1, "a bit"));
            } else {
                const std::string what = "a mask of " + std::to_string(f.count) + " bits";
                // The largest mask has `count` ones, for example 255 for 8 bits. The shift
                // requires a count below 64.
                const unsigned long long mask = m.whole(0, (1ull << f.count) - 1, what.c_str());
                for (std::size_t e = 0; e < f.count; ++e)
                    answers.set_value(m, element_offset(f, e), mask >> e & 1u);
            }
            break;
        }
        case FieldKind::U32:
        case FieldKind::Time: m.fail("not sent by the unit");
    }
}

// The healthy unit's readings; a scenario's readings replace them field by field.
const char kDefaultReadings[] = R"({
  "analog_42": [23.5, 30.0, 45.0],
  "byte_43": 1,
  "analog_47": [23.5, 30.0, 45.0, 10.0, 0.0, 1.0]
})";

const Json::Value& default_readings() {
    // Parsed on first use and kept, so the reference handed out stays valid.
    static const Json::Value readings = input::parse_json(kDefaultReadings);
    return readings;
}

void read_readings(Answers& answers, const JsonMember& m) {
    if (m.given()) {
        if (!m.value().isObject()) m.fail("expected an object, not " + input::describe(m.value()));
        // Unknown names are looked for up front because the loop over the layout below asks for
        // known fields and would pass over a misspelt one without a word.
        for (const std::string& name : m.value().getMemberNames())
            if (find_field(name) == nullptr) m[name].fail("not a field of the record");
    }
    const JsonMember defaults(default_readings(), "the built-in scenario");
    for (const RecordField& f : glacio::kRecordLayout) {
        // A given field replaces the default as a whole and the two are never both written.
        // Writing 23.5 and then 30.0 would or the words 235 and 300 into 495, a reading of 49.5. A
        // field found in neither place stays zero.
        const JsonMember given = m[f.name];
        if (given.given())
            read_field(answers, f, given);
        else if (defaults[f.name].given())
            read_field(answers, f, defaults[f.name]);
    }
}

void read_alarms(Answers& answers, const JsonMember& m) {
    if (!m.given()) return;
    m.expect_array("an array of alarm keys");
    for (Json::ArrayIndex i = 0; i < m.size(); ++i) {
        const std::string key = m[i].text("an alarm key");
        // The search runs through the whole table, so the last row with the key would win. Alarms
        // add their bits to what the readings left; naming a key twice sets the same bits again
        // and changes nothing.
        const glacio::AlarmRow* row = nullptr;
        for (const glacio::AlarmRow& r : glacio::kAlarmTable)
            if (key == r.key) row = &r;
        if (row == nullptr) m[i].fail("no alarm has the key " + tool::shown(key));
        // A bit alarm is the bit byte at 1; any other test asks for its
        // value bits under the mask.
        answers.set_value(m[i], row->offset, row->value & row->mask, "the alarm " + key);
    }
}

}  // namespace

const PollAnswer* Scenario::answer_for(std::uint8_t request) const {
    // The pointer refers into `answers` and lasts only as long as that vector is left unchanged.
    // Unit::answer() takes nullptr to mean that the code is no poll request.
    for (const PollAnswer& a : answers)
        if (a.request == request) return &a;
    return nullptr;
}

Scenario load_scenario(const Json::Value& root, const std::string& source) {
    try {
        const JsonMember top(root, source);
        top.expect_object({"unit", "readings", "alarms", "control", "faults"});
        Scenario s;
        // The driver's own constant takes the place of the default in the struct, unless the
        // scenario gives a class.
        s.device_class = glacio::kDeviceClass;
        const JsonMember unit = top["unit"];
        if (unit.given()) {
            unit.expect_object({"version", "address", "device_class", "baud"});
            if (unit["version"].given())
                s.version = static_cast<std::uint8_t>(unit["version"].whole(0, 255, "a byte"));
            if (unit["address"].given())
                s.address = static_cast<std::uint8_t>(unit["address"].whole(0, 255, "a byte"));
            if (unit["device_class"].given())
                s.device_class =
                    static_cast<std::uint8_t>(unit["device_class"].whole(0, 255, "a byte"));
            const JsonMember baud = unit["baud"];
            if (baud.given()) {
                // The range check bounds the number before the cast to int; the check after it
                // narrows the choice to speeds the port supports.
                s.baud = static_cast<int>(baud.whole(50, 4000000, "a line speed"));
                if (!wire::is_supported_baud(s.baud))
                    baud.fail(std::to_string(s.baud) + " is not a line speed the port can set");
            }
        }
        Answers answers;
        read_readings(answers, top["readings"]);
        read_alarms(answers, top["alarms"]);
        s.answers = std::move(answers.list);
        // Checked after readings and alarms are in, because either can lengthen an answer through
        // set().
        for (const PollAnswer& a : s.answers)
            if (a.data.size() > wire::kMaxData)
                top["readings"].fail("the answer to " + wire::hex_byte(a.request) + " is too long");
        const JsonMember control = top["control"];
        if (control.given()) {
            control.expect_object({"accept", "refuse_code"});
            if (control["accept"].given()) s.control_accept = control["accept"].boolean();
            if (control["refuse_code"].given())
                s.refuse_code = return_code(control["refuse_code"]);
        }
        s.faults = read_faults(top["faults"]);
        return s;
    } catch (const ScenarioError&) {
        // ScenarioError is itself an InputError, so this clause has to stand before the next one
        // to pass it on unchanged.
        throw;
    } catch (const input::InputError& e) {
        throw ScenarioError(e.what());
    }
}

Json::Value read_json_file(const std::string& path) {
    try {
        // The namespace is needed: without it the call would find this function again.
        return input::read_json_file(path);
    } catch (const input::InputError& e) {
        throw ScenarioError(e.what());
    }
}

Scenario load_scenario_file(const std::string& path) {
    return load_scenario(read_json_file(path), path);
}

// An empty object gives no member, so the built-in readings, no alarms and no faults apply.
Scenario default_scenario() { return load_scenario(Json::Value(Json::objectValue)); }

}  // namespace sim
