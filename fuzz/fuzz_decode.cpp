// glacio-fuzz-decode: `glacio-host decode` run in-process on whatever a user
// might hand it: a file of any bytes, standard input, or any text as the
// record argument.
//
// Input: one mode byte, then the payload.
//   mode bit 0: --json
//   mode bit 1: the payload is written to a file whose name is the argument;
//   mode bit 2: (without bit 1) the payload is standard input and the
//               argument is "-";
//               otherwise the payload, up to its first NUL, is the argument
//               itself (hex text, or not). A text that names an existing path,
//               or is "-", is skipped: it would read that file or the
//               fuzzer's own standard input.
//
// What must hold:
//  - the command answers 0 exactly when the argument gives a whole number of
//    81-byte records (a file or standard input of such bytes, or holding
//    only hex text of them; hex text as the argument), and 2 otherwise; a
//    file that opens with the 16-byte header of a history database is
//    refused with 2 whatever follows, since no round is named;
//  - on 2 it writes nothing to standard output and exactly one line, starting
//    with "glacio-host decode: ", to standard error;
//  - on 0 the JSON form is one line per record, each an object that holds the
//    record's bytes in hex, every field of the record layout with the
//    record's values (floats read back to the same float; NaN and infinities
//    as null; bytes as "0x" and two upper-case digits) and the active alarms
//    in table order, each with exactly the key, id, level and name of its row
//    of the driver's alarm table and a label; the text form gives each
//    record (under "record N of M" when there are several) a line per field
//    with its values, the alarm count line and one line per active alarm that
//    starts with the row's key, id, level and name.
#include "host/commands/commands.h"
#include "host/common/hex.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"
#include "fuzz/run_command.h"

#include <json/reader.h>
#include <json/value.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using glacio::FieldKind;
using glacio::RecordField;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-decode: %s\n", what);
    std::abort();
}

std::string g_dir;     // scratch directory of this process
std::string g_record;  // the file a payload is written to
std::string g_stdin;   // the file standard input reads
std::string g_stdout;  // where standard output goes

void write_file(const std::string& path, const char* bytes, std::size_t n) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes, static_cast<std::streamsize>(n));
}

// Standard input reads `path` from its start.
void stdin_from(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO, "standard input not set up");
    ::close(fd);
}

// Runs `glacio-host decode [--json] -- ARG` and returns its status.
int run_decode(bool json, const std::string& arg, std::string& err) {
    CLI::App app{"glacio-host"};
    int status = -1;
    tool::add_decode_command(app, status);
    std::vector<std::string> args = {"glacio-host", "decode"};
    if (json) args.push_back("--json");
    args.push_back("--");
    args.push_back(arg);
    require(fuzzing::run_command(app, std::move(args), err), "the command line was refused");
    return status;
}

// "0x" and the byte in two upper-case digits, as the tools write a raw byte.
std::string byte_text(unsigned char b) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

void check_element(const unsigned char* record, const RecordField& f, std::size_t i,
                   const Json::Value& v) {
    const unsigned char* p = record + f.offset + i * glacio::element_size(f.kind);
    switch (f.kind) {
        case FieldKind::U32:
            require(v.isUInt64() && v.asUInt64() == glacio::load_u32(p), "a JSON integer is wrong");
            break;
        case FieldKind::Float: {
            const float x = glacio::load_float(p);
            if (std::isfinite(x))
                require(v.isNumeric() && static_cast<float>(v.asDouble()) == x,
                        "a JSON float does not read back to the record's float");
            else
                require(v.isNull(), "a NaN or infinity is not null in JSON");
            break;
        }
        case FieldKind::Byte:
            require(v.isString() && v.asString() == byte_text(*p), "a JSON byte is wrong");
            break;
        case FieldKind::Bit: require(v.isUInt() && v.asUInt() == *p, "a JSON bit is wrong"); break;
        case FieldKind::Time:
            // The host's packing: year (2 bytes, low first), month, day, hour,
            // minute, second.
            require(v.isObject() && v["year"].asUInt() == (p[0] | unsigned{p[1]} << 8) &&
                        v["month"].asUInt() == p[2] && v["day"].asUInt() == p[3] &&
                        v["hour"].asUInt() == p[4] && v["minute"].asUInt() == p[5] &&
                        v["second"].asUInt() == p[6] && v["text"].isString() &&
                        v["date"].isBool(),
                    "the JSON time stamp is wrong");
            break;
    }
}

void check_json(const unsigned char* record, const std::string& line) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    require(reader->parse(line.data(), line.data() + line.size(), &root, nullptr) &&
                root.isObject(),
            "a JSON line does not parse as one object");
    std::string hex;
    for (std::size_t i = 0; i < glacio::kRecordSize; ++i) hex += byte_text(record[i]).substr(2);
    require(root["record"] == hex, "the JSON record's hex is not its bytes");
    for (const RecordField& f : glacio::kRecordLayout) {
        require(root.isMember(f.name), "a field is missing from the JSON output");
        const Json::Value& v = root[f.name];
        if (f.count == 1) {
            check_element(record, f, 0, v);
            continue;
        }
        require(v.isArray() && v.size() == f.count, "a JSON array has the wrong length");
        for (Json::ArrayIndex i = 0; i < f.count; ++i) check_element(record, f, i, v[i]);
    }
    const Json::Value& alarms = root["alarms"];
    require(alarms.isArray(), "the JSON output has no alarm list");
    Json::ArrayIndex n = 0;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
        if (!glacio::alarm_active(row, record)) continue;
        require(n < alarms.size() && alarms[n].isObject() && alarms[n]["key"] == row.key,
                "the JSON alarm list is not the active alarms in table order");
        const Json::Value& a = alarms[n];
        require(a.size() == 6 && a["id"] == row.alarm_id && a["alarm_id"] == row.alarm_id &&
                    a["name"] == row.name && a["label"].isString() &&
                    !a["label"].asString().empty(),
                "a JSON alarm's members are not its row's key, id (and alarm_id), level and name "
                "and a label");
        require(a["level"].isInt() && a["level"].asInt() == row.level,
                "a JSON alarm's level is not its row's");
        ++n;
    }
    require(n == alarms.size(), "the JSON alarm list has alarms that are not active");
}

// The words of one line, split at blanks.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Reads the text output line by line.
class Lines {
public:
    explicit Lines(const std::string& text) : text_(text) {
        require(text.empty() || text.back() == '\n', "the text output does not end a line");
    }
    bool done() const { return at_ >= text_.size(); }
    std::string next() {
        require(!done(), "the text output ends too early");
        const std::size_t end = text_.find('\n', at_);
        std::string line = text_.substr(at_, end - at_);
        at_ = end + 1;
        return line;
    }

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

// The text form of an element, as a word; empty for one not checked.
std::string element_word(const unsigned char* record, const RecordField& f, std::size_t i) {
    const unsigned char* p = record + f.offset + i * glacio::element_size(f.kind);
    switch (f.kind) {
        case FieldKind::U32: return std::to_string(glacio::load_u32(p));
        case FieldKind::Byte: return byte_text(*p);
        case FieldKind::Bit: return std::to_string(*p);
        case FieldKind::Float:
        case FieldKind::Time: return {};
    }
    return {};
}

void check_text(const unsigned char* record, Lines& lines) {
    for (const RecordField& f : glacio::kRecordLayout) {
        const std::vector<std::string> w = words(lines.next());
        require(!w.empty() && w[0] == f.name, "a text line does not name its field");
        if (f.kind == FieldKind::Time) continue;
        require(w.size() == f.count + 1, "a text line does not hold its field's values");
        for (std::size_t i = 0; i < f.count; ++i) {
            const std::string& word = w[i + 1];
            if (f.kind == FieldKind::Float) {
                const float x = glacio::load_float(record + f.offset + 4 * i);
                if (std::isfinite(x))
                    require(std::strtof(word.c_str(), nullptr) == x,
                            "a text reading does not read back to the record's float");
                continue;
            }
            require(word == element_word(record, f, i), "a text value is not the record's");
        }
    }
    std::size_t active = 0;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        active += glacio::alarm_active(row, record);
    const std::vector<std::string> count =
        active == 0 ? std::vector<std::string>{"alarms", "none"}
                    : std::vector<std::string>{"alarms", std::to_string(active), "active"};
    require(words(lines.next()) == count, "the alarm count line is wrong");
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
        if (!glacio::alarm_active(row, record)) continue;
        // "LABEL (KEY)  ID  level N  NAME": a label of one word or more, then
        // the row's key in brackets, its id, level and name.
        const std::vector<std::string> line = words(lines.next());
        const auto key = std::find(line.begin(), line.end(), "(" + std::string(row.key) + ")");
        require(key != line.end() && key != line.begin(),
                "the text alarm lines are not the active alarms in table order, each with a label");
        const std::vector<std::string> rest = {row.alarm_id, "level", std::to_string(row.level), row.name};
        require(static_cast<std::size_t>(line.end() - key) == rest.size() + 1 &&
                    std::equal(rest.begin(), rest.end(), key + 1),
                "a text alarm line does not give its row's label and key, id, level and name");
    }
}

void check_output(const std::vector<unsigned char>& bytes, bool json, const std::string& out) {
    const std::size_t count = bytes.size() / glacio::kRecordSize;
    Lines lines(out);
    for (std::size_t n = 0; n < count; ++n) {
        const unsigned char* record = bytes.data() + n * glacio::kRecordSize;
        if (json) {
            check_json(record, lines.next());
            continue;
        }
        if (count > 1) {
            if (n != 0) require(lines.next().empty(), "records are not set apart by a blank line");
            require(lines.next() == "record " + std::to_string(n + 1) + " of " +
                                        std::to_string(count),
                    "a record's heading is wrong");
        }
        check_text(record, lines);
    }
    require(lines.done(), "the output goes on after the last record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/glacio-fuzz-decode-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_record = g_dir + "/record";
    g_stdin = g_dir + "/stdin";
    g_stdout = g_dir + "/stdout";
    if (std::freopen(g_stdout.c_str(), "w+", stdout) == nullptr) std::abort();
    std::atexit([] {
        std::remove(g_record.c_str());
        std::remove(g_stdin.c_str());
        std::remove(g_stdout.c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool json = (data[0] & 1) != 0;
    const bool file = (data[0] & 2) != 0;
    const bool standard_input = !file && (data[0] & 4) != 0;
    const char* payload = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    std::string arg;
    std::optional<std::vector<unsigned char>> bytes;
    if (file || standard_input) {
        // Content of nothing but hex text is read as hex text, else as binary.
        const std::string content(payload, n);
        bytes = tool::looks_like_hex_text(content)
                    ? tool::parse_hex(content)
                    : std::vector<unsigned char>(content.begin(), content.end());
        write_file(file ? g_record : g_stdin, payload, n);
        arg = file ? g_record : "-";
        if (standard_input) stdin_from(g_stdin);
    } else {
        arg.assign(payload, strnlen(payload, n));
        struct stat st {};
        if (arg.empty() || arg == "-" || ::stat(arg.c_str(), &st) == 0) return 0;
        bytes = tool::parse_hex(arg);
    }
    static const char kDatabaseHeader[16] = "SQLite format 3";
    const bool database =
        file && n >= sizeof kDatabaseHeader &&
        std::memcmp(payload, kDatabaseHeader, sizeof kDatabaseHeader) == 0;
    const bool decodable =
        !database && bytes && !bytes->empty() && bytes->size() % glacio::kRecordSize == 0;

    fuzzing::clear_stdout();
    std::string err;
    const int status = run_decode(json, arg, err);
    const std::string out = fuzzing::captured_stdout(g_stdout);
    if (!decodable) {
        require(status == 2, "what is not a whole number of records did not fail with 2");
        require(out.empty(), "a failed decode wrote to standard output");
        require(err.rfind("glacio-host decode: ", 0) == 0 && err.back() == '\n' &&
                    err.find('\n') == err.size() - 1,
                "a failed decode did not write one error line");
        return 0;
    }
    require(status == 0, "a whole number of records did not decode");
    require(err.empty(), "a decoded record wrote to standard error");
    check_output(*bytes, json, out);
    return 0;
}
