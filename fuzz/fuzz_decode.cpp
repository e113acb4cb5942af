// glacio-fuzz-decode: `glacio-host decode` run in-process on whatever a user
// might hand it: a file of any bytes, or any text as the record argument.
//
// Input: one mode byte, then the payload.
//   mode bit 0: --json
//   mode bit 1: the payload is written to a file whose name is the argument;
//               otherwise the payload, up to its first NUL, is the argument
//               itself (hex text, or not). A text that names an existing path
//               is skipped: it would read that file.
//
// What must hold:
//  - the command answers 0 exactly when the argument gives 81 bytes (a file
//    of 81 bytes, or hex text of 81 bytes), and 2 otherwise;
//  - on 2 it writes nothing to standard output and exactly one line, starting
//    with "glacio-host decode: ", to standard error;
//  - on 0 the JSON form parses, holds every field of the record layout with
//    the record's values (floats read back to the same float; NaN and
//    infinities as null) and the active alarms in table order, each with
//    exactly the key, id, level and name of its row of the driver's alarm
//    table; the text form has one line per field, the alarm count line and
//    one line per active alarm that gives the row's key, id, level and name.
#include "host/tool/commands.h"
#include "host/tool/hex.h"

#include "glacio8000/alarms.h"
#include "glacio8000/record.h"

#include <json/reader.h>
#include <json/value.h>

#include <sys/stat.h>
#include <unistd.h>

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
std::string g_stdout;  // where standard output goes

// Standard output of the last run.
std::string captured_stdout() {
    std::fflush(stdout);
    std::ifstream in(g_stdout, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void clear_stdout() {
    std::fflush(stdout);
    if (::ftruncate(fileno(stdout), 0) != 0) std::abort();
    std::rewind(stdout);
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
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);

    std::ostringstream captured;
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
        std::cerr.rdbuf(saved);
        require(false, "the command line was refused");
    }
    std::cerr.rdbuf(saved);
    err = captured.str();
    return status;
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
        case FieldKind::Bit: require(v.isUInt() && v.asUInt() == *p, "a JSON byte is wrong"); break;
        case FieldKind::Time:
            // The host's packing: year (2 bytes, low first), month, day, hour,
            // minute, second.
            require(v.isObject() && v["year"].asUInt() == (p[0] | unsigned{p[1]} << 8) &&
                        v["month"].asUInt() == p[2] && v["day"].asUInt() == p[3] &&
                        v["hour"].asUInt() == p[4] && v["minute"].asUInt() == p[5] &&
                        v["second"].asUInt() == p[6] && v["text"].isString(),
                    "the JSON time stamp is wrong");
            break;
    }
}

void check_json(const unsigned char* record, const std::string& out) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    require(reader->parse(out.data(), out.data() + out.size(), &root, nullptr) && root.isObject(),
            "the JSON output does not parse as one object");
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
        require(a.size() == 4 && a["id"] == row.alarm_id && a["name"] == row.name,
                "a JSON alarm's members are not its row's key, id, level and name");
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

void check_text(const unsigned char* record, const std::string& out) {
    std::size_t lines = 0;
    for (char c : out) lines += c == '\n';
    std::size_t active = 0;
    for (const glacio::AlarmRow& row : glacio::kAlarmTable)
        active += glacio::alarm_active(row, record);
    const std::size_t fields = sizeof glacio::kRecordLayout / sizeof glacio::kRecordLayout[0];
    require(!out.empty() && out.back() == '\n' && lines == fields + 1 + active,
            "the text output does not have a line per field and per active alarm");
    std::size_t at = 0;
    for (const RecordField& f : glacio::kRecordLayout) {
        require(out.compare(at, std::strlen(f.name), f.name) == 0,
                "a text line does not name its field");
        at = out.find('\n', at) + 1;
    }
    auto next_line = [&] {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        return words(line);
    };
    const std::vector<std::string> count =
        active == 0 ? std::vector<std::string>{"alarms", "none"}
                    : std::vector<std::string>{"alarms", std::to_string(active), "active"};
    require(next_line() == count, "the alarm count line is wrong");
    for (const glacio::AlarmRow& row : glacio::kAlarmTable) {
        if (!glacio::alarm_active(row, record)) continue;
        const std::vector<std::string> line = next_line();
        require(!line.empty() && line[0] == row.key,
                "the text alarm lines are not the active alarms in table order");
        require(line == std::vector<std::string>{row.key, row.alarm_id, "level",
                                                 std::to_string(row.level), row.name},
                "a text alarm line does not give its row's key, id, level and name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/glacio-fuzz-decode-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_record = g_dir + "/record";
    g_stdout = g_dir + "/stdout";
    if (std::freopen(g_stdout.c_str(), "w+", stdout) == nullptr) std::abort();
    std::atexit([] {
        std::remove(g_record.c_str());
        std::remove(g_stdout.c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool json = (data[0] & 1) != 0;
    const bool file = (data[0] & 2) != 0;
    const char* payload = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    std::string arg;
    std::optional<std::vector<unsigned char>> record;
    if (file) {
        std::ofstream(g_record, std::ios::binary | std::ios::trunc)
            .write(payload, static_cast<std::streamsize>(n));
        arg = g_record;
        record = std::vector<unsigned char>(payload, payload + n);
    } else {
        arg.assign(payload, strnlen(payload, n));
        struct stat st {};
        if (arg.empty() || ::stat(arg.c_str(), &st) == 0) return 0;
        record = tool::parse_hex(arg);
    }
    const bool decodable = record && record->size() == glacio::kRecordSize;

    clear_stdout();
    std::string err;
    const int status = run_decode(json, arg, err);
    const std::string out = captured_stdout();
    if (!decodable) {
        require(status == 2, "a record that is not 81 bytes did not fail with 2");
        require(out.empty(), "a failed decode wrote to standard output");
        require(err.rfind("glacio-host decode: ", 0) == 0 && err.back() == '\n' &&
                    err.find('\n') == err.size() - 1,
                "a failed decode did not write one error line");
        return 0;
    }
    require(status == 0, "an 81-byte record did not decode");
    require(err.empty(), "a decoded record wrote to standard error");
    if (json)
        check_json(record->data(), out);
    else
        check_text(record->data(), out);
    return 0;
}
