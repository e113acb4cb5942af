#include "host/sim/scenario.h"

#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/wire/framing.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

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

bool single_bit(unsigned long value, unsigned& bit) {
    if (value == 0 || (value & (value - 1)) != 0) return false;
    bit = 0;
    while ((value >> bit) != 1) ++bit;
    return true;
}

std::size_t element_offset(const RecordField& f, std::size_t e) {
    return f.offset + e * glacio::element_size(f.kind);
}

// The value a decoder left in one element, in the units described above.
unsigned long element_value(const RecordField& f, const unsigned char* record, std::size_t off) {
    switch (f.kind) {
        case FieldKind::Bit:
        case FieldKind::Byte: return record[off];
        case FieldKind::Float:
            return static_cast<unsigned long>(std::lround(glacio::load_float(record + off) * 10.0));
        case FieldKind::U32:
        case FieldKind::Time: break;
    }
    return 0;
}

// Feeds every poll answer's decoder a single set data bit at a time and
// notes which element bit it lands in.
std::vector<WireBit> probe_wire_bits() {
    std::vector<WireBit> bits;
    for (const glacio::PollStep& step : glacio::kPollSequence) {
        if (step.request == 0 || step.store == nullptr) continue;
        for (std::size_t j = 0; j < PMBusFrame::kMinReadableData; ++j) {
            for (unsigned k = 0; k < 8; ++k) {
                unsigned char data[PMBusFrame::kDataCapacity] = {};
                data[j] = static_cast<unsigned char>(1u << k);
                Glacio8000_data_t record{};
                step.store(data, record);
                const unsigned char* r = glacio::record_bytes(record);
                for (const RecordField& f : glacio::kRecordLayout) {
                    for (std::size_t e = 0; e < f.count; ++e) {
                        const std::size_t off = element_offset(f, e);
                        unsigned value_bit;
                        if (single_bit(element_value(f, r, off), value_bit))
                            bits.push_back({off, value_bit, step.request, j, k});
                    }
                }
            }
        }
    }
    return bits;
}

const std::vector<WireBit>& wire_bits() {
    static const std::vector<WireBit> bits = probe_wire_bits();
    return bits;
}

// --- JSON reading -----------------------------------------------------------

[[noreturn]] void bad(const std::string& path, const std::string& why) {
    throw ScenarioError("scenario: " + path + ": " + why);
}

void only_members(const Json::Value& obj, const std::string& path,
                  std::initializer_list<const char*> allowed) {
    if (!obj.isObject()) bad(path, "expected an object");
    for (const std::string& name : obj.getMemberNames()) {
        const bool known =
            std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; });
        if (!known) bad(path.empty() ? name : path + "." + name, "unknown member");
    }
}

std::string join(const std::string& path, const char* name) {
    return path.empty() ? name : path + "." + name;
}

unsigned long long read_uint(const Json::Value& v, const std::string& path,
                             unsigned long long max) {
    if (!v.isIntegral() || v.asLargestInt() < 0 ||
        static_cast<unsigned long long>(v.asLargestInt()) > max)
        bad(path, "expected a whole number from 0 to " + std::to_string(max));
    return static_cast<unsigned long long>(v.asLargestInt());
}

template <typename T>
void read_member(const Json::Value& obj, const std::string& path, const char* name, T& out,
                 unsigned long long max) {
    const Json::Value& v = obj[name];
    if (!v.isNull()) out = static_cast<T>(read_uint(v, join(path, name), max));
}

void read_periodic(const Json::Value& obj, const std::string& path, const char* name, Periodic& p,
                   const char* extra = nullptr, int* extra_out = nullptr,
                   unsigned long long extra_max = 0) {
    const Json::Value& v = obj[name];
    if (v.isNull()) return;
    const std::string here = join(path, name);
    if (extra != nullptr)
        only_members(v, here, {"every", extra});
    else
        only_members(v, here, {"every"});
    read_member(v, here, "every", p.every, 1000000);
    if (extra != nullptr) read_member(v, here, extra, *extra_out, extra_max);
}

Faults read_faults(const Json::Value& v) {
    Faults f;
    if (v.isNull()) return f;
    const std::string path = "faults";
    only_members(v, path,
                 {"drop", "short", "corrupt", "error", "late", "bytewise", "garbage", "silence"});
    read_periodic(v, path, "drop", f.drop);
    read_periodic(v, path, "short", f.short_answer);
    read_periodic(v, path, "corrupt", f.corrupt);
    read_periodic(v, path, "late", f.late, "ms", &f.late_ms, 60000);
    read_periodic(v, path, "bytewise", f.bytewise, "gap_ms", &f.byte_gap_ms, 1000);
    read_periodic(v, path, "garbage", f.garbage);
    const Json::Value& err = v["error"];
    if (!err.isNull()) {
        only_members(err, "faults.error", {"every", "code"});
        read_member(err, "faults.error", "every", f.error.every, 1000000);
        read_member(err, "faults.error", "code", f.error_code, 255);
        if (f.error_code == wire::kRtnNormal) bad("faults.error.code", "must not be 0");
    }
    const Json::Value& quiet = v["silence"];
    if (!quiet.isNull()) {
        only_members(quiet, "faults.silence", {"after", "requests"});
        read_member(quiet, "faults.silence", "after", f.silent_after, 1000000000);
        read_member(quiet, "faults.silence", "requests", f.silent_count, 1000000000);
    }
    return f;
}

// --- Record values onto the wire ----------------------------------------------

struct Answers {
    std::vector<PollAnswer> list;

    Answers() {
        for (const glacio::PollStep& step : glacio::kPollSequence)
            if (step.request != 0)
                list.push_back({step.request, std::vector<std::uint8_t>(step.min_length, 0)});
    }

    // Sets element value bit `value_bit` of the element at `offset`.
    bool set(std::size_t offset, unsigned value_bit) {
        for (const WireBit& w : wire_bits()) {
            if (w.offset != offset || w.value_bit != value_bit) continue;
            for (PollAnswer& a : list) {
                if (a.request != w.request) continue;
                if (a.data.size() <= w.data_byte) a.data.resize(w.data_byte + 1, 0);
                a.data[w.data_byte] =
                    static_cast<std::uint8_t>(a.data[w.data_byte] | 1u << w.data_bit);
                return true;
            }
        }
        return false;
    }

    void set_value(const std::string& path, std::size_t offset, unsigned long long value) {
        for (unsigned b = 0; value >> b != 0; ++b)
            if ((value >> b & 1u) != 0 && !set(offset, b))
                bad(path, "not carried by any poll answer");
    }
};

const RecordField* find_field(const std::string& name) {
    for (const RecordField& f : glacio::kRecordLayout)
        if (name == f.name) return &f;
    return nullptr;
}

void read_field(Answers& answers, const RecordField& f, const Json::Value& v,
                const std::string& path) {
    switch (f.kind) {
        case FieldKind::Float: {
            if (!v.isArray() || v.size() != f.count)
                bad(path, "expected an array of " + std::to_string(f.count) + " readings");
            for (Json::ArrayIndex e = 0; e < v.size(); ++e) {
                const std::string here = path + "[" + std::to_string(e) + "]";
                const Json::Value& x = v[e];
                if (!x.isNumeric() || x.asDouble() < 0.0 || x.asDouble() > 6553.5)
                    bad(here, "expected a reading from 0 to 6553.5");
                const auto word = static_cast<unsigned long long>(std::lround(x.asDouble() * 10.0));
                answers.set_value(here, element_offset(f, e), word);
            }
            break;
        }
        case FieldKind::Byte: answers.set_value(path, f.offset, read_uint(v, path, 255)); break;
        case FieldKind::Bit: {
            if (v.isArray()) {
                if (v.size() != f.count)
                    bad(path, "expected an array of " + std::to_string(f.count) + " bits");
                for (Json::ArrayIndex e = 0; e < v.size(); ++e)
                    answers.set_value(path + "[" + std::to_string(e) + "]", element_offset(f, e),
                                      read_uint(v[e], path + "[" + std::to_string(e) + "]", 1));
            } else {
                const unsigned long long mask = read_uint(v, path, (1ull << f.count) - 1);
                for (std::size_t e = 0; e < f.count; ++e)
                    answers.set_value(path, element_offset(f, e), mask >> e & 1u);
            }
            break;
        }
        case FieldKind::U32:
        case FieldKind::Time: bad(path, "not sent by the unit");
    }
}

void read_readings(Answers& answers, const Json::Value& v) {
    if (v.isNull()) return;
    if (!v.isObject()) bad("readings", "expected an object");
    for (const std::string& name : v.getMemberNames()) {
        const RecordField* f = find_field(name);
        if (f == nullptr) bad("readings." + name, "not a field of the record");
        read_field(answers, *f, v[name], "readings." + name);
    }
}

void read_alarms(Answers& answers, const Json::Value& v) {
    if (v.isNull()) return;
    if (!v.isArray()) bad("alarms", "expected an array of alarm keys");
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const std::string path = "alarms[" + std::to_string(i) + "]";
        if (!v[i].isString()) bad(path, "expected an alarm key");
        const std::string key = v[i].asString();
        const glacio::AlarmRow* row = nullptr;
        for (const glacio::AlarmRow& r : glacio::kAlarmTable)
            if (key == r.key) row = &r;
        if (row == nullptr) bad(path, "no alarm has the key " + key);
        // A bit alarm is the bit byte at 1; any other test asks for its
        // value bits under the mask.
        answers.set_value(path + " (" + key + ")", row->offset, row->value & row->mask);
    }
}

const char kDefaultScenario[] = R"({
  "readings": {
    "analog_42": [23.5, 30.0, 45.0],
    "byte_43": 1,
    "analog_47": [23.5, 30.0, 45.0, 10.0, 0.0, 1.0]
  }
})";

}  // namespace

const PollAnswer* Scenario::answer_for(std::uint8_t request) const {
    for (const PollAnswer& a : answers)
        if (a.request == request) return &a;
    return nullptr;
}

Scenario load_scenario(const Json::Value& root) {
    only_members(root, "", {"unit", "readings", "alarms", "control", "faults"});
    Scenario s;
    s.device_class = glacio::kDeviceClass;
    const Json::Value& unit = root["unit"];
    if (!unit.isNull()) {
        only_members(unit, "unit", {"version", "address", "device_class", "baud"});
        read_member(unit, "unit", "version", s.version, 255);
        read_member(unit, "unit", "address", s.address, 255);
        read_member(unit, "unit", "device_class", s.device_class, 255);
        read_member(unit, "unit", "baud", s.baud, 4000000);
        if (!wire::is_supported_baud(s.baud)) bad("unit.baud", "not a line speed the port can set");
    }
    Answers answers;
    read_readings(answers, root["readings"]);
    read_alarms(answers, root["alarms"]);
    s.answers = std::move(answers.list);
    for (const PollAnswer& a : s.answers)
        if (a.data.size() > wire::kMaxData)
            bad("readings", "answer to " + wire::hex_byte(a.request) + " too long");
    const Json::Value& control = root["control"];
    if (!control.isNull()) {
        only_members(control, "control", {"accept", "refuse_code"});
        const Json::Value& accept = control["accept"];
        if (!accept.isNull()) {
            if (!accept.isBool()) bad("control.accept", "expected true or false");
            s.control_accept = accept.asBool();
        }
        read_member(control, "control", "refuse_code", s.refuse_code, 255);
        if (s.refuse_code == wire::kRtnNormal) bad("control.refuse_code", "must not be 0");
    }
    s.faults = read_faults(root["faults"]);
    return s;
}

Json::Value read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot open: " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        // The reader's message spans lines ("* Line 1, Column 5\n  Missing ..."):
        // keep it to one.
        std::string line;
        for (char c : errors) {
            if (c == '\n' || c == '\t') c = ' ';
            if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
            line.push_back(c);
        }
        if (line.rfind("* ", 0) == 0) line.erase(0, 2);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        throw ScenarioError(path + ": not valid JSON: " + line);
    }
    return root;
}

Scenario load_scenario_file(const std::string& path) {
    const Json::Value root = read_json_file(path);
    try {
        return load_scenario(root);
    } catch (const ScenarioError& e) {
        throw ScenarioError(path + ": " + e.what());
    }
}

Scenario default_scenario() {
    Json::CharReaderBuilder builder;
    std::istringstream in(kDefaultScenario);
    Json::Value root;
    std::string errors;
    Json::parseFromStream(builder, in, &root, &errors);
    return load_scenario(root);
}

}  // namespace sim
