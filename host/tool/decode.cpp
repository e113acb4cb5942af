// glacio-host decode: one 81-byte telemetry record, from a file (a history
// entry, a published record) or from hex text, shown field by field with the
// alarms that are active in it.
//
// The fields are walked through the driver's layout table and the alarms
// through its alarm table, so the decoder shows exactly what the plugin wrote.
#include "host/tool/commands.h"
#include "host/tool/hex.h"
#include "host/tool/record_view.h"
#include "host/tool/replay_json.h"
#include "host/tool/std_streams.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

// Raised for input that cannot be taken as a record. decode() turns it into one line on standard
// error and exit status 2, while trouble on the output side travels separately as OutputError.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `count` is text rather than a number so that load_record can also say "more than 81" when the
// true length is not known.
std::string size_error(const std::string& what, const std::string& count) {
    return what + " holds " + count + " bytes; a record is " + std::to_string(glacio::kRecordSize);
}

// A file is read as it is; anything else must be hex text. At most one byte
// more than a record is read, so a device file that never ends cannot hang
// the tool.
std::vector<unsigned char> load_record(const std::string& arg) {
    // stat() decides what the argument means, so a name that exists wins over hex: with a file
    // called "AB" present, "AB" is read as that file and not as one byte. If stat() fails,
    // whatever the reason, the argument falls through to parse_hex.
    struct stat st {};
    if (::stat(arg.c_str(), &st) == 0) {
        // Opening a directory can succeed and fail later at the read, so it is named here before
        // the stream is tried.
        if (S_ISDIR(st.st_mode)) throw DecodeError(arg + " is a directory");
        std::ifstream in(arg, std::ios::binary);
        if (!in) throw DecodeError("cannot read " + arg + ": " + std::strerror(errno));
        // The extra byte is how an over-long input shows itself: 82 bytes are asked for, and
        // getting all 82 means the input is longer than a record of 81.
        std::vector<unsigned char> bytes(glacio::kRecordSize + 1);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A short input sets the stream's eof and fail bits but not bad, so it passes this test
        // and is reported by the length check below.
        if (in.bad()) throw DecodeError("cannot read " + arg);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (bytes.size() != glacio::kRecordSize) {
            // For a regular file stat() knows the real length. For a pipe or device st_size tells
            // nothing useful, so the message falls back on the bytes read, or on "more than" when
            // the extra byte arrived.
            const std::string count = S_ISREG(st.st_mode) ? std::to_string(st.st_size)
                                      : bytes.size() > glacio::kRecordSize
                                          ? "more than " + std::to_string(glacio::kRecordSize)
                                          : std::to_string(bytes.size());
            throw DecodeError(size_error(arg, count));
        }
        return bytes;
    }
    // An empty argument names no file and parses to zero bytes, which is not nullopt, so it ends
    // in the length error "holds 0 bytes" further down.
    const auto bytes = parse_hex(arg);
    if (!bytes) throw DecodeError(json_quote(arg) + " is neither a file nor hex text");
    if (bytes->size() != glacio::kRecordSize)
        throw DecodeError(size_error("the hex text", std::to_string(bytes->size())));
    return *bytes;
}

// Widths are minimums with leading zeros: 2024, 3, 7, 9, 5, 0 becomes "2024-03-07 09:05:00". The
// parts are not checked against a calendar, so a month of 0 prints as "00".
std::string time_text(const RecordTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

// 10 becomes "0x0A".
std::string byte_text(unsigned char b) { return "0x" + to_hex(&b, 1); }

// Element i of a field, as text (`json` false) or as a JSON value.
std::string element(const unsigned char* record, const RecordField& f, std::size_t i, bool json) {
    // Elements of a field lie back to back: element 2 of a field at offset 20 with four-byte
    // elements starts at 28. There is no bounds check here; callers keep `i` below f.count.
    const unsigned char* p = record + f.offset + i * glacio::element_size(f.kind);
    switch (f.kind) {
        case FieldKind::U32: return std::to_string(glacio::load_u32(p));
        case FieldKind::Float:
            return json ? json_float(glacio::load_float(p)) : float_text(glacio::load_float(p));
        // JSON has no hexadecimal numbers, so the same byte is 10 in JSON and 0x0A in text.
        case FieldKind::Byte: return json ? std::to_string(*p) : byte_text(*p);
        case FieldKind::Bit: return std::to_string(*p);
        case FieldKind::Time: {
            const RecordTime t = time_stamp(p);
            if (!json) return time_text(t);
            return JsonObject()
                .integer("year", t.year)
                .integer("month", t.month)
                .integer("day", t.day)
                .integer("hour", t.hour)
                .integer("minute", t.minute)
                .integer("second", t.second)
                .text("text", time_text(t))
                .str();
        }
    }
    // Each case above returns, so this is reached by a kind the switch does not list.
    return {};
}

// Pads but does not cut: text at or over the width comes back whole. The comparison also keeps the
// unsigned subtraction from wrapping round to a huge count.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// One line per layout field, in layout order, with a field's elements separated by blanks. The
// alarm lines follow, or the single word "none".
std::string text_form(const unsigned char* record) {
    std::string out;
    for (const RecordField& f : glacio::kRecordLayout) {
        std::string values;
        for (std::size_t i = 0; i < f.count; ++i) {
            if (i != 0) values.push_back(' ');
            values += element(record, f, i, false);
        }
        out += padded(f.name, 12) + " " + values + "\n";
    }
    const auto alarms = active_alarms(record);
    if (alarms.empty()) return out + padded("alarms", 12) + " none\n";
    out += padded("alarms", 12) + " " + std::to_string(alarms.size()) + " active\n";
    for (const glacio::AlarmRow* a : alarms)
        out += "  " + padded(a->key, 17) + " " + a->alarm_id + "  level " +
               std::to_string(a->level) + "  " + a->name + "\n";
    return out;
}

// A field with one element becomes a bare value and one with several an array. raw() is used
// because element() has already produced JSON text; quoting it again would turn numbers and
// objects into strings.
std::string json_form(const unsigned char* record) {
    JsonObject o;
    for (const RecordField& f : glacio::kRecordLayout) {
        if (f.count == 1) {
            o.raw(f.name, element(record, f, 0, true));
            continue;
        }
        std::vector<std::string> items;
        for (std::size_t i = 0; i < f.count; ++i) items.push_back(element(record, f, i, true));
        o.raw(f.name, json_array(items));
    }
    std::vector<std::string> alarms;
    for (const glacio::AlarmRow* a : active_alarms(record))
        alarms.push_back(JsonObject()
                             .text("key", a->key)
                             .text("id", a->alarm_id)
                             .integer("level", a->level)
                             .text("name", a->name)
                             .str());
    // Added even when no alarm is active, so a reader can count on the key being there.
    o.raw("alarms", json_array(alarms));
    return o.str() + "\n";
}

struct DecodeOptions {
    std::string input;
    bool json = false;
};

// The whole text is built before it is written, so input that is refused leaves nothing on
// standard output. The flush stays inside the try block so that a failure at the very end still
// reaches the exit status.
int decode(const DecodeOptions& options) {
    try {
        const auto record = load_record(options.input);
        LineOutput out(stdout, "standard output");
        out.write_text(options.json ? json_form(record.data()) : text_form(record.data()));
        out.flush();
        return 0;
    } catch (const OutputError& e) {
        return output_failure(e, "glacio-host decode");
    } catch (const DecodeError& e) {
        std::cerr << "glacio-host decode: " << one_line(e.what()) << '\n';
        return 2;
    }
}

}  // namespace

void add_decode_command(CLI::App& app, int& status) {
    // The command line library keeps references to these fields and fills them during parsing,
    // after this function has returned. The callback's copy of the shared pointer keeps them alive
    // until then.
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "decode", "Show an 81-byte telemetry record field by field, with its active alarms");
    cmd->add_flag("--json", options->json, "Print one JSON object instead of text");
    cmd->add_option("record", options->input,
                    "A file holding the record (read as binary), or the record as hex text")
        ->required();
    cmd->footer("An argument that names an existing file is read as a file; anything else\n"
                "must be hex text (blanks, ':' and '-' between bytes are allowed).");
    cmd->callback([options, &status] { status = decode(*options); });
}

}  // namespace tool
