// glacio-lua-tables: prints the tables of the Wireshark dissector
// (deploy/wireshark/glacio.lua) as Lua, from the driver's own tables and the
// wire framing, so that the dissector cannot disagree with the plugin about
// what a request is called or where a value travels in an answer. The build
// runs it and writes its output between the dissector's markers
// (update_lua.cmake).
//
// Where each record field travels in an answer is found as the simulator
// finds it: by feeding the driver's decoder of each poll answer one set data
// bit at a time and seeing which element of the record it lands in.
#include "glacio8000/alarms.h"
#include "glacio8000/protocol.h"
#include "glacio8000/record.h"
#include "host/record/alarm_labels.h"
#include "host/record/reader.h"
#include "host/wire/framing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// Reached from the checks in probe() and answer_fields() while main() is still collecting its text
// in memory. A table that breaks a rule therefore ends the program with status 1 and nothing on
// standard output, and the build gets no half-made Lua.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "glacio-lua-tables: %s\n", why.c_str());
    std::exit(1);
}

// The mask keeps the result at two digits: 0x1A2 comes out as 0xA2.
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// Bytes are read as unsigned char so that those from 0x80 up, as in UTF-8 text, do not turn
// negative and match the control character test; they are copied as they are.
std::string lua_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            // Three digits even for small values, since Lua reads up to three after the backslash:
            // byte 1 followed by the character 2 would otherwise be taken as byte 12.
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A data bit and the bit of the element's value it set.
struct Hit {
    // Index into the answer's data; `bit` counts from 0, the lowest, and so does `value_bit` in
    // the decoded value.
    std::size_t byte;
    unsigned bit;
    unsigned value_bit;
};

// The value an element holds after a decode: a byte, a status bit, or an
// analog reading in tenths.
unsigned long element_value(const RecordField& f, const tool::RecordReader& record, std::size_t index) {
    // Rounding undoes the float error of the division by ten: a raw word of 1 is read as about 0.1
    // and comes back as 1. A negative reading would become an unsigned long with many high bits
    // set, which single_bit() refuses.
    if (f.kind == FieldKind::Float)
        return static_cast<unsigned long>(std::lround(record.real(f, index) * 10.0));
    return record.byte(f, index);
}

bool single_bit(unsigned long v, unsigned& bit) {
    // v & (v - 1) clears the lowest set bit, so it is zero just for a power of two: 0x100 & 0xFF
    // is 0, and `bit` becomes 8. Zero has to be refused first, because the loop below would never
    // reach 1.
    if (v == 0 || (v & (v - 1)) != 0) return false;
    bit = 0;
    while ((v >> bit) != 1) ++bit;
    return true;
}

// Tries each bit of the longest possible data and returns those that reach element `index` of `f`,
// in order of byte and then bit. An empty result means that the step does not store the element.
// `step.store` must not be null; main() checks that before it asks for the fields.
std::vector<Hit> probe(const glacio::PollStep& step, const RecordField& f, std::size_t index) {
    std::vector<Hit> hits;
    for (std::size_t j = 0; j < wire::kMaxData; ++j)
        for (unsigned k = 0; k < 8; ++k) {
            unsigned char data[wire::kMaxData] = {};
            data[j] = static_cast<unsigned char>(1u << k);
            // A fresh zeroed record for each bit, so that a non-zero element can only come from
            // the bit under test and not from the pass before.
            Glacio8000_data_t record{};
            step.store(data, record);
            const unsigned long v = element_value(f, tool::RecordReader(glacio::record_bytes(record)), index);
            unsigned value_bit = 0;
            if (v == 0) continue;
            // The callers map one data bit to one value bit; a decoder that spreads a bit over
            // several cannot be described by their rows.
            if (!single_bit(v, value_bit))
                fail(std::string(f.name) + ": one data bit set more than one bit");
            hits.push_back({j, k, value_bit});
        }
    return hits;
}

// The English label of the alarm a status bit at record offset `off` raises.
const char* alarm_of(std::size_t off) {
    // Matches just the rows that test the whole byte for the value 1. Null when there is none, and
    // the Lua row then has no alarm entry.
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        if (row.offset == off && row.mask == 0xFF && row.value == 1) return tool::alarm_label(row);
    return nullptr;
}

std::string element_name(const RecordField& f, std::size_t index) {
    return f.count == 1 ? std::string(f.name) : std::string(f.name) + "[" + std::to_string(index) + "]";
}

// The Lua rows of what an answer carries, in data byte order.
std::vector<std::string> answer_fields(const glacio::PollStep& step, std::string& stores) {
    // The text is kept with its place in the answer, so that the rows can be sorted after they are
    // built in record order. Analog and byte rows use bit 0.
    struct Row {
        std::size_t byte;
        unsigned bit;
        std::string text;
    };
    std::vector<Row> rows;
    for (const RecordField& f : glacio::kRecordLayout) {
        // element_value() can read floats and single bytes only, so fields of these two kinds are
        // passed over before any probing.
        if (f.kind == FieldKind::U32 || f.kind == FieldKind::Time) continue;
        bool stored = false;
        for (std::size_t e = 0; e < f.count; ++e) {
            const std::vector<Hit> hits = probe(step, f, e);
            if (hits.empty()) continue;
            stored = true;
            const std::string name = lua_quote(element_name(f, e));
            if (f.kind == FieldKind::Float) {
                // kMaxData stands for "not found", as it is one past the last valid index.
                std::size_t high = wire::kMaxData, low = wire::kMaxData;
                for (const Hit& h : hits) {
                    // In a big-endian word, bit k of the first byte is value bit k + 8 and bit k
                    // of the second is value bit k. With the word in data bytes 4 and 5, bit 0 of
                    // byte 4 gives the raw value 256, so value bit 8, and `high` becomes 4.
                    if (h.value_bit == h.bit + 8) high = h.byte;
                    if (h.value_bit == h.bit) low = h.byte;
                }
                // All sixteen bits must arrive and the low byte must follow the high one, because
                // the row names the high byte alone.
                if (hits.size() != 16 || high == wire::kMaxData || low != high + 1)
                    fail(element_name(f, e) + ": not a word of two data bytes, high byte first");
                rows.push_back({high, 0,
                                "{ kind = \"analog\", name = " + name +
                                    ", byte = " + std::to_string(high) + " }"});
            } else if (f.kind == FieldKind::Byte) {
                // A plain byte keeps each bit in its place and takes all of them from one data
                // byte; eight hits then show that none is missing.
                for (const Hit& h : hits)
                    if (h.byte != hits[0].byte || h.value_bit != h.bit)
                        fail(element_name(f, e) + ": not one data byte as it is");
                if (hits.size() != 8) fail(element_name(f, e) + ": not one data byte as it is");
                rows.push_back({hits[0].byte, 0,
                                "{ kind = \"byte\", name = " + name +
                                    ", byte = " + std::to_string(hits[0].byte) + " }"});
            } else {
                // A status element becomes 1 from exactly one data bit and does not react to the
                // others.
                if (hits.size() != 1 || hits[0].value_bit != 0)
                    fail(element_name(f, e) + ": not one data bit");
                const char* alarm = alarm_of(tool::element_bytes(f, e).begin);
                rows.push_back({hits[0].byte, hits[0].bit,
                                "{ kind = \"bit\", name = " + name +
                                    ", byte = " + std::to_string(hits[0].byte) +
                                    ", bit = " + std::to_string(hits[0].bit) +
                                    (alarm ? ", alarm = " + lua_quote(alarm) : std::string()) +
                                    " }"});
            }
        }
        // Runs after all elements of the field, so an array is named once however many of its
        // elements the answer fills.
        if (stored) stores += (stores.empty() ? "" : ", ") + std::string(f.name);
    }
    // Insertion sort by byte and then bit: (5,0), (3,2), (3,0) become (3,0), (3,2), (5,0). Rows at
    // the same place are not swapped and stay in record order.
    for (std::size_t i = 1; i < rows.size(); ++i)
        for (std::size_t k = i; k > 0 && (rows[k].byte < rows[k - 1].byte ||
                                          (rows[k].byte == rows[k - 1].byte && rows[k].bit < rows[k - 1].bit));
             --k)
            std::swap(rows[k], rows[k - 1]);
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.text);
    return out;
}

}  // namespace

int main() {
    std::string lua;
    lua += "-- Generated by glacio-lua-tables from the driver's tables; the build rewrites it.\n";
    lua += "local DEVICE_CLASS = " + hex2(glacio::kDeviceClass) + "\n";
    lua += "local MAX_DATA = " + std::to_string(wire::kMaxData) + "\n";

    lua += "-- Return codes of an answer; LINK_ERRORS: the unit could not take the request.\n";
    lua += "local RETURN_CODES = {\n";
    // Codes past kRtnRefused get no row of their own; OTHER_RETURN_CODE below holds the text for
    // 0xFF.
    for (unsigned rtn = 0; rtn <= wire::kRtnRefused; ++rtn)
        lua += "  [" + hex2(rtn) + "] = " + lua_quote(wire::return_code_text(static_cast<std::uint8_t>(rtn))) + ",\n";
    lua += "}\n";
    lua += "local OTHER_RETURN_CODE = " + lua_quote(wire::return_code_text(0xFF)) + "\n";
    lua += "local LINK_ERRORS = {";
    for (unsigned rtn = 0; rtn < 256; ++rtn)
        if (wire::is_link_error(static_cast<std::uint8_t>(rtn))) lua += " [" + hex2(rtn) + "] = true,";
    lua += " }\n";

    lua += "-- The poll requests of a round and what their answers carry.\n";
    lua += "local POLL = {\n";
    for (const glacio::PollStep& step : glacio::kPollSequence) {
        // A step with request code 0 gets no entry in POLL.
        if (step.request == 0) continue;
        std::string stores;
        // Must come before `name`, which uses the list of fields that answer_fields() leaves in
        // `stores`. A step without a decoder has an empty field table.
        const std::vector<std::string> fields =
            step.store == nullptr ? std::vector<std::string>() : answer_fields(step, stores);
        const std::string name = "poll step " + std::to_string(step.state) + ": " +
                                 (step.min_length == 0 ? std::string("answer not read")
                                                       : "reads " + stores);
        lua += "  [" + hex2(step.request) + "] = { step = " + std::to_string(step.state) +
               ", name = " + lua_quote(name) + ", min_length = " + std::to_string(step.min_length) +
               ", fields = {\n";
        for (const std::string& f : fields) lua += "    " + f + ",\n";
        lua += "  } },\n";
    }
    lua += "}\n";

    lua += "-- Control requests, by request code and data byte 0 (the command byte).\n";
    lua += "local CONTROLS = {\n";
    // Requests already written. The codes of one request are gathered in a single Lua table,
    // because a second entry with the same key would replace the first.
    std::vector<std::uint8_t> done;
    for (const glacio::ControlCode& c : glacio::kControlCodes) {
        if (c.action != glacio::ControlAction::Send) continue;
        bool seen = false;
        for (std::uint8_t r : done) seen = seen || r == c.request;
        if (seen) continue;
        done.push_back(c.request);
        lua += "  [" + hex2(c.request) + "] = {\n";
        for (const glacio::ControlCode& d : glacio::kControlCodes)
            if (d.action == glacio::ControlAction::Send && d.request == c.request)
                lua += "    [" + hex2(d.lead) + "] = { code = " + std::to_string(d.code) +
                       ", name = " +
                       lua_quote("control " + std::to_string(d.code) +
                                 (d.setpoint ? ": set-point" : "")) +
                       ", setpoint = " + (d.setpoint ? "true" : "false") + " },\n";
        lua += "  },\n";
    }
    lua += "}\n";
    // fwrite may leave the text in the buffer, so the flush is checked as well; otherwise a full
    // disk could still end with status 0.
    if (std::fwrite(lua.data(), 1, lua.size(), stdout) != lua.size() || std::fflush(stdout) != 0)
        fail("cannot write standard output");
    return 0;
}
