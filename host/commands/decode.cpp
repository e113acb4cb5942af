// glacio-host decode: telemetry records, from a file (a history file, a
// published record, a cache blob; binary or hex text), from standard input
// or from hex text on the command line, shown field by field with the
// alarms that are active in each.
//
// The fields are walked through the driver's layout table and the alarms
// through its alarm table, so the decoder shows exactly what the plugin wrote.
#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "host/commands/commands.h"
#include "host/common/hex.h"
#include "host/common/installed_docs.h"
#include "host/common/json_writer.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/history/reader.h"
#include "host/input/bounded_input.h"
#include "host/input/json_input.h"
#include "host/record/alarm_labels.h"
#include "host/record/json_text.h"
#include "host/record/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

namespace {

using glacio::FieldKind;
using glacio::RecordField;

class DecodeError : public UserError {
public:
    using UserError::UserError;
};

// Records of `bytes`, which `what` describes ("history.bin", "the hex text").
std::vector<unsigned char> whole_records(std::vector<unsigned char> bytes,
                                         const std::string& what) {
    if (bytes.empty() || bytes.size() % glacio::kRecordSize != 0)
        throw DecodeError(what + " holds " + std::to_string(bytes.size()) +
                          " bytes, not a whole number of " +
                          std::to_string(glacio::kRecordSize) + "-byte records");
    return bytes;
}

std::vector<unsigned char> hex_records(std::string_view text, const std::string& what) {
    HexError error;
    auto bytes = parse_hex(text, error);
    if (!bytes) throw DecodeError(what + ": " + error.why);
    return whole_records(std::move(*bytes), what);
}

// A file's content, or standard input's, is hex text when it holds nothing
// else; otherwise it is binary.
std::vector<unsigned char> content_records(const std::string& content, const std::string& what) {
    if (looks_like_hex_text(content)) return hex_records(content, what + " (hex text)");
    return whole_records(std::vector<unsigned char>(content.begin(), content.end()), what);
}

// `-` is standard input; an argument that names an existing file is that
// file (a device or a pipe too, read to its end); anything else must be hex
// text. At most input::kMaxInputBytes are read.
std::vector<unsigned char> load_records(const std::string& arg) {
    try {
        if (arg == "-")
            return content_records(input::read_to_end(STDIN_FILENO, "standard input"),
                                   "standard input");
        struct stat st {};
        if (::stat(arg.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) throw DecodeError(arg + " is a directory");
            const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw DecodeError("cannot read " + arg + ": " + std::strerror(errno));
            std::string content;
            try {
                content = input::read_to_end(fd, arg);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            return content_records(content, arg);
        }
    } catch (const input::InputError& e) {
        throw DecodeError(e.what());
    }
    HexError error;
    auto bytes = parse_hex(arg, error);
    if (!bytes) {
        // Digits that do not pair up are hex text gone wrong; anything else
        // may be a file name with a typo.
        if (error.kind == HexError::OddDigits)
            throw DecodeError("the hex text has an " + error.why);
        throw DecodeError("\"" + tool::shown(arg) + "\" is neither a file nor hex text (" +
                          error.why + ")");
    }
    return whole_records(std::move(*bytes), "the hex text");
}

std::string byte_text(unsigned char b) { return "0x" + to_hex(&b, 1); }

// Element i of a field, as the text form shows it.
std::string element(const RecordReader& record, const RecordField& f, std::size_t i) {
    switch (f.kind) {
        case FieldKind::U32: return std::to_string(record.u32(f, i));
        case FieldKind::Float: return float_text(record.real(f, i));
        case FieldKind::Byte: return byte_text(record.byte(f, i));
        case FieldKind::Bit: return std::to_string(record.byte(f, i));
        case FieldKind::Time: {
            const RecordTime t = record.time(f);
            return is_date(t) ? time_text(t) : time_text(t) + "  (not a date)";
        }
    }
    return {};
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string text_form(const unsigned char* bytes) {
    const RecordReader record(bytes);
    std::string out;
    for (const RecordField& f : glacio::kRecordLayout) {
        std::string values;
        for (std::size_t i = 0; i < f.count; ++i) {
            if (i != 0) values.push_back(' ');
            values += element(record, f, i);
        }
        out += padded(f.name, 12) + " " + values + "\n";
    }
    const auto alarms = record.active_alarms();
    if (alarms.empty()) return out + padded("alarms", 12) + " none\n";
    out += padded("alarms", 12) + " " + std::to_string(alarms.size()) + " active\n";
    for (const glacio::AlarmRow* a : alarms)
        out += "  " + alarm_title(*a) + "  " + a->alarm_id + "  level " +
               std::to_string(a->level) + "  " + a->name + "\n";
    return out;
}

struct DecodeOptions {
    std::string input;
    bool json = false;
    long long round = 0;  // --round: a round of a history database
};

int decode(const DecodeOptions& options) {
    try {
        if (options.round == 0 && is_sqlite_file(options.input))
            throw DecodeError(options.input +
                              " is a history database: name a round with --round N (glacio-host "
                              "history lists them)");
        const auto bytes = options.round != 0 ? history_record(options.input, options.round)
                                              : load_records(options.input);
        const std::size_t count = bytes.size() / glacio::kRecordSize;
        LineOutput out(stdout, "standard output");
        for (std::size_t n = 0; n < count; ++n) {
            const unsigned char* record = bytes.data() + n * glacio::kRecordSize;
            if (options.json) {
                std::string line;
                append_record_json(line, record);
                out.write_text(line + "\n");
                continue;
            }
            if (count > 1)
                out.write_text((n == 0 ? "" : "\n") + std::string("record ") +
                               std::to_string(n + 1) + " of " + std::to_string(count) + "\n");
            out.write_text(text_form(record));
        }
        out.flush();
        return 0;
    } catch (const OutputError& e) {
        return output_failure(e, "glacio-host decode");
    } catch (const UserError& e) {
        return report_user_error(e, "glacio-host decode");
    }
}

}  // namespace

void add_decode_command(CLI::App& app, int& status) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "decode",
        "Show 81-byte telemetry records (a record, a history file) field by field, with their "
        "active alarms");
    cmd->add_flag("--json", options->json, "Print one JSON object per record instead of text");
    cmd->add_option("--round", options->round,
                    "Read the record of this round out of a history database (run --history):\n"
                    "the number `glacio-host history` lists first")
        ->check(CLI::Range(1LL, 999999999999LL));
    cmd->add_option("record", options->input,
                    "A file holding records (binary or hex text), - for standard input, or a "
                    "record as hex text")
        ->required();
    name_values(*cmd, {{"--round", "N"}, {"record", "FILE|HEX"}});
    cmd->footer(
        "An argument that names an existing file is read as a file; anything else must be\n"
        "hex text (blanks, line breaks, ':' and '-' between bytes and 0x before a group of\n"
        "digits are allowed). A file or standard input that holds nothing but hex text is\n"
        "read as hex text; anything else as binary. Several records (a history file) are\n"
        "decoded one by one; at most 1 MiB is read. Format: " +
        guide("host-tool.md") + ".");
    cmd->callback([options, &status] { status = decode(*options); });
}

}  // namespace tool
