#include "host/capture/reader.h"

#include "glacio8000/record.h"
#include "host/common/round_outcome.h"
#include "host/common/text.h"
#include "host/input/json_input.h"
#include "host/common/hex.h"
#include "host/common/json_writer.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

// --- Reading ------------------------------------------------------------------

namespace {

// One of a unit's controls; throws input::InputError.
ControlRequest read_control(const input::JsonMember& c) {
    if (!c.value().isObject()) c.fail("expected an object");
    ControlRequest r;
    r.code = static_cast<int>(c["code"].whole(0, 1000, "a control code"));
    const double value = c["value"].number(-32768, 32767, "a set-point");
    r.value = static_cast<std::int16_t>(value);
    r.text = c["text"].text("a control");
    return r;
}

// One of the header's units, at an address none of `before` has; throws
// input::InputError.
CaptureUnit read_unit(const input::JsonMember& u, const std::vector<CaptureUnit>& before) {
    if (!u.value().isObject()) u.fail("expected an object");
    CaptureUnit cu;
    cu.address = static_cast<int>(u["address"].whole(1, 254, "a unit address"));
    for (const CaptureUnit& other : before)
        if (other.address == cu.address) u["address"].fail("a second unit at this address");
    if (u["name"].given()) cu.name = u["name"].text("a name");
    if (u["settings_file"].given()) cu.settings_file = u["settings_file"].text("a path");
    if (u["settings"].given()) {
        if (!u["settings"].value().isObject()) u["settings"].fail("expected an object");
        cu.settings = u["settings"].value();
    }
    cu.interval_ms = static_cast<unsigned>(u["interval_ms"].whole(0, 86400000, "milliseconds"));
    const input::JsonMember controls = u["controls"];
    if (controls.given()) {
        controls.expect_array("an array of controls");
        for (Json::ArrayIndex k = 0; k < controls.size(); ++k)
            cu.controls.push_back(read_control(controls[k]));
    }
    return cu;
}

// The header's members after its format version; throws input::InputError.
void read_header_members(const input::JsonMember& m, CaptureHeader& h) {
    h.tool_version = m["tool_version"].text("a version");
    h.plugin = m["plugin"].text("a path");
    if (m["plugin_version"].given()) h.plugin_version = m["plugin_version"].text("a version");
    h.port = m["port"].text("a port");
    h.baud = static_cast<int>(m["baud"].whole(1, 4000000, "a line speed"));
    if (!wire::is_supported_baud(h.baud)) m["baud"].fail("not a line speed a serial line can set");
    h.framing = m["framing"].text("a framing");
    h.timeout_ms = static_cast<unsigned>(m["timeout_ms"].whole(1, 600000, "milliseconds"));
    h.rounds = static_cast<unsigned>(m["rounds"].whole(0, 1000000000, "a number of rounds"));
    h.start = m["start"].text("a time");
    const input::JsonMember units = m["units"];
    units.expect_array("an array of units");
    if (units.size() == 0) units.fail("no units");
    for (Json::ArrayIndex i = 0; i < units.size(); ++i) h.units.push_back(read_unit(units[i], h.units));
}

}  // namespace

CaptureReader::CaptureReader(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "rbe");
    if (file_ == nullptr) throw CaptureError(path + ": cannot open: " + std::strerror(errno));
    // No destructor runs when the constructor throws: the file is closed here.
    struct CloseUnlessRead {
        std::FILE*& file;
        bool read = false;
        ~CloseUnlessRead() {
            if (read) return;
            std::fclose(file);
            file = nullptr;
        }
    } closer{file_};
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0 || !S_ISREG(st.st_mode))
        throw CaptureError(path + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCaptureBytes)
        throw CaptureError(path + ": larger than " + input::size_text(kMaxCaptureBytes));
    read_header();
    closer.read = true;
}

void CaptureReader::read_header() {
    std::string line;
    if (!next_line(line)) {
        if (torn_) fail(1, "the header is cut short");
        throw CaptureError(path_ + ": empty, not a capture");
    }
    Json::Value v;
    try {
        v = input::parse_json(line);
    } catch (const input::JsonSyntaxError& e) {
        fail(1, "not JSON (column " + std::to_string(e.column()) + ": " + e.reason() + ")");
    }
    try {
        // Members not read here are left alone: the format may gain some.
        const input::JsonMember m(v, path_ + ": line 1");
        if (!v.isObject() || !v["event"].isString() || v["event"].asString() != "header")
            fail(1, "not a capture header (the first line must have \"event\": \"header\")");
        header_.format = static_cast<int>(m["format"].whole(0, 1000000, "a format version"));
        if (header_.format != kCaptureFormat)
            fail(1, "format version " + std::to_string(header_.format) + ", this build reads " +
                        std::to_string(kCaptureFormat));
        read_header_members(m, header_);
    } catch (const input::InputError& e) {
        throw CaptureError(e.what());
    }
}

CaptureReader::~CaptureReader() {
    if (file_ != nullptr) std::fclose(file_);
}

void CaptureReader::fail(long line, const std::string& why) const {
    throw CaptureError(path_ + ": line " + std::to_string(line) + ": " + why);
}

std::string CaptureReader::torn_note() const {
    return path_ + ": line " + std::to_string(number_) +
           " is cut short (the run was stopped while writing it); ignored";
}

bool CaptureReader::next_line(std::string& line) {
    line.clear();
    if (torn_ || file_ == nullptr) return false;
    char buf[4096];
    for (;;) {
        const long before = std::ftell(file_);
        if (std::fgets(buf, sizeof buf, file_) == nullptr) {
            if (std::ferror(file_))
                fail(number_ + 1, std::string("cannot read: ") + std::strerror(errno));
            if (line.empty()) return false;
            ++number_;
            torn_ = true;
            return false;
        }
        const std::size_t n = std::strlen(buf);
        // A line holding a NUL (which no JSON has) reads shorter than what
        // fgets took from the file; where the file has no position (a pipe),
        // fgets stopping short of a line feed, a full buffer and the end of
        // the file says the same.
        const long after = std::ftell(file_);
        const bool nul = before >= 0 && after >= 0
                             ? static_cast<std::size_t>(after - before) != n
                             : (n == 0 || buf[n - 1] != '\n') && n + 1 < sizeof buf &&
                                   !std::feof(file_);
        if (nul) fail(number_ + 1, "holds a NUL byte");
        read_ += n;
        if (read_ > kMaxCaptureBytes)
            throw CaptureError(path_ + ": larger than " + input::size_text(kMaxCaptureBytes));
        line.append(buf, n);
        if (line.size() > kMaxCaptureLine + 1)
            fail(number_ + 1, "longer than " + input::size_text(kMaxCaptureLine));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            ++number_;
            return true;
        }
    }
}

bool CaptureReader::next(CaptureEntry& e) {
    std::string line;
    for (;;) {
        if (!next_line(line)) return false;
        if (!line.empty()) break;
    }
    e = CaptureEntry{};
    e.number = number_;
    try {
        e.json = input::parse_json(line);
    } catch (const input::JsonSyntaxError& x) {
        fail(number_, "not JSON (column " + std::to_string(x.column()) + ": " + x.reason() + ")");
    }
    try {
        const input::JsonMember m(e.json, path_ + ": line " + std::to_string(number_));
        if (!e.json.isObject()) m.fail("expected an object");
        const std::string kind = m["event"].text("an event name");
        if (!capture_kind_of(kind, e.kind)) m["event"].fail("\"" + tool::shown(kind) + "\" is not an event of a capture");
        e.time = m["time"].text("a time");
        e.us = static_cast<long long>(m["us"].whole(0, 1ULL << 62, "microseconds"));
        if (m["unit"].given()) e.unit = static_cast<int>(m["unit"].whole(1, 254, "a unit address"));
        const auto hex = [&](const char* name) {
            const std::string text = m[name].text("hex digits");
            const auto bytes = parse_hex(text);
            if (!bytes) m[name].fail("not hex digits in pairs");
            return *bytes;
        };
        switch (e.kind) {
            case CaptureEntry::Sent:
            case CaptureEntry::Received:
                e.bytes = hex("hex");
                if (e.bytes.empty()) m["hex"].fail("no bytes");
                break;
            case CaptureEntry::Request:
                e.round = static_cast<unsigned>(m["round"].whole(0, 4000000000ULL, "a round"));
                e.code = m["code"].text("a request code");
                e.result = m["result"].text("a result");
                if (m["why"].given()) e.why = m["why"].text("a reason");
                break;
            case CaptureEntry::Late:
                e.code = m["code"].text("a request code");
                e.ms = static_cast<long long>(m["ms"].whole(0, 1ULL << 40, "milliseconds"));
                break;
            case CaptureEntry::Round:
                e.round = static_cast<unsigned>(m["round"].whole(0, 4000000000ULL, "a round"));
                e.result = m["result"].text("a round's outcome");
                e.ms = static_cast<long long>(m["ms"].whole(0, 1ULL << 40, "milliseconds"));
                if (e.result == round_outcome_row(RoundOutcomes::Published).capture) {
                    e.bytes = hex("record");
                    if (e.bytes.size() != glacio::kRecordSize)
                        m["record"].fail(std::to_string(e.bytes.size()) + " bytes, not " +
                                         std::to_string(glacio::kRecordSize));
                } else {
                    e.code = m["code"].text("a request code");
                    e.why = m["why"].text("a reason");
                }
                break;
            case CaptureEntry::Control:
                e.ms = static_cast<long long>(m["ms"].whole(0, 1ULL << 40, "milliseconds"));
                if (m["why"].given()) e.why = m["why"].text("a reason");
                break;
            case CaptureEntry::Line:
                e.result = m["result"].text("a line event");
                if (m["why"].given()) e.why = m["why"].text("a reason");
                break;
            case CaptureEntry::Unit:
                e.result = m["result"].text("a unit event");
                break;
            case CaptureEntry::End: break;
        }
    } catch (const input::InputError& x) {
        throw CaptureError(x.what());
    }
    return true;
}

}  // namespace tool
