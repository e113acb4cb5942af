#include "host/capture/writer.h"

#include "host/capture/folder.h"
#include "host/common/hex.h"
#include "host/common/json_writer.h"
#include "host/input/json_input.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tool {

namespace {

// Keeps a busy round from holding much in memory: past this much, what the
// round added so far is written at once.
constexpr std::size_t kPendingLimit = 1024 * 1024;

std::string header_line(const CaptureHeader& h) {
    JsonObject o;
    o.text("event", "header");
    o.integer("format", h.format);
    o.text("tool", "glacio-host");
    o.text("tool_version", h.tool_version);
    o.text("plugin", h.plugin);
    if (!h.plugin_version.empty()) o.text("plugin_version", h.plugin_version);
    o.text("port", h.port);
    o.integer("baud", h.baud);
    o.text("framing", h.framing);
    o.integer("timeout_ms", h.timeout_ms);
    o.integer("rounds", h.rounds);
    o.text("start", h.start);
    std::vector<std::string> units;
    for (const CaptureUnit& u : h.units) {
        JsonObject j;
        j.integer("address", u.address);
        if (!u.name.empty()) j.text("name", u.name);
        if (!u.settings_file.empty()) j.text("settings_file", u.settings_file);
        j.raw("settings", json_text_exact(u.settings));
        j.integer("interval_ms", u.interval_ms);
        std::vector<std::string> controls;
        for (const ControlRequest& c : u.controls) {
            JsonObject k;
            k.integer("code", c.code);
            k.integer("value", c.value);
            k.text("text", c.text);
            controls.push_back(k.str());
        }
        j.raw("controls", json_array(controls));
        units.push_back(j.str());
    }
    o.raw("units", json_array(units));
    return o.str() + "\n";
}

// The members after "time" and "us", without the braces.
std::string members(const JsonObject& o) {
    const std::string s = o.str();
    return s.substr(1, s.size() - 2);
}

}  // namespace

// --- Writing ------------------------------------------------------------------

CaptureHeader capture_header(const RunOptions& run, const LineOptions& line,
                             const std::vector<Json::Value>& settings, const std::string& port,
                             int baud, const std::string& tool_version) {
    CaptureHeader h;
    h.tool_version = tool_version;
    h.plugin = run.plugin;
    h.port = port;
    h.baud = baud;
    h.timeout_ms = run.timeout_ms;
    h.rounds = run.rounds;
    for (std::size_t i = 0; i < line.units.size(); ++i) {
        const UnitOptions& u = line.units[i];
        CaptureUnit cu;
        cu.address = u.address;
        cu.name = u.name;
        cu.settings_file = u.settings;
        if (i < settings.size()) cu.settings = settings[i];
        cu.interval_ms = u.interval_ms.value_or(run.interval_ms);
        cu.controls = u.controls;
        h.units.push_back(cu);
    }
    return h;
}

namespace {

// How every capture this tool writes begins, whatever its format version.
constexpr char kCaptureStart[] = "{\"event\":\"header\",\"format\":";

// Whether the regular file at `path` (of `st`) begins as a capture does.
bool begins_as_capture(const std::string& path, const struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char head[sizeof kCaptureStart - 1] = {};
    std::size_t got = 0;
    struct stat now {};
    const bool same = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    while (same && got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == sizeof head && std::memcmp(head, kCaptureStart, sizeof head) == 0;
}

// Why the file `st` at `path` may not be written over; "" when it may.
std::string refusal(const std::string& path, const struct stat& st, bool overwrite) {
    // A device or a pipe is written to, not replaced; an empty file holds
    // nothing to lose.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return {};
    if (!begins_as_capture(path, st))
        return path + ": exists and is not a capture; a capture is written only to a new or " +
               "empty file, or over a capture with --overwrite";
    if (!overwrite) return path + ": a capture already; give --overwrite to replace it";
    return {};
}

}  // namespace

bool is_capture_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && begins_as_capture(path, st);
}

void check_capture_target(const std::string& path, bool overwrite) {
    // A folder gets a new file of its own (folder.h).
    if (names_a_folder(path)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) throw CaptureError(path + ": is a directory");
    const std::string why = refusal(path, st, overwrite);
    if (!why.empty()) throw CaptureError(why);
}

CaptureSink::CaptureSink(const std::string& path, const CaptureHeader& header, bool overwrite)
    : CaptureSink(path, header, Stamp::now(), overwrite) {}

CaptureSink::CaptureSink(const std::string& path, const CaptureHeader& header, const Stamp& start,
                         bool overwrite)
    : path_(path), start_(start.mono) {
    // Created new where it can be; a file that is there already is looked
    // at through the descriptor opened, and emptied only once it passed.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == EEXIST) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ >= 0) {
            struct stat st {};
            std::string why = ::fstat(fd_, &st) != 0 ? path + ": cannot open: " +
                                                           std::strerror(errno)
                                                     : refusal(path, st, overwrite);
            if (why.empty() && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0)
                why = path + ": cannot empty: " + std::strerror(errno);
            if (!why.empty()) {
                ::close(fd_);
                throw CaptureError(why);
            }
        }
    }
    if (fd_ < 0) throw CaptureError(path + ": cannot open: " + std::strerror(errno));
    begin(header, start);
}

void CaptureSink::begin(const CaptureHeader& header, const Stamp& start) {
    start_ = start.mono;
    rounds_ = published_ = 0;
    CaptureHeader h = header;
    h.start.clear();
    header_ = header_line(h);
    h.start = iso_time(start.wall);
    pending_ = header_line(h);
    write_out();
}

bool CaptureSink::begun_with(const CaptureHeader& header) const {
    CaptureHeader h = header;
    h.start.clear();
    return header_line(h) == header_;
}

void CaptureSink::go_on_in(const std::string& next, const CaptureHeader& header, const Stamp& at) {
    CaptureSink fresh(next, header, at);
    Summary own;
    own.rounds = rounds_;
    own.published = published_;
    own.abandoned = rounds_ - published_;
    end(at, own, next);
    std::swap(fd_, fresh.fd_);
    std::swap(path_, fresh.path_);
    std::swap(header_, fresh.header_);
    start_ = fresh.start_;
    rounds_ = published_ = 0;
}

CaptureSink::~CaptureSink() {
    try {
        write_out();
    } catch (const CaptureError&) {
        // The run has ended; its status already says what failed last.
    }
    ::close(fd_);
}

void CaptureSink::add(const Stamp& t, const std::string& members) {
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.mono - start_).count();
    pending_ += "{\"time\":" + json_quote(iso_time(t.wall)) + ",\"us\":" + std::to_string(us) +
                "," + members + "}\n";
    if (pending_.size() > kPendingLimit) write_out();
}

void CaptureSink::write_out() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : ENOSPC;
            pending_.erase(0, done);
            throw CaptureError(path_ + ": cannot write: " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    pending_.clear();
}

namespace {

std::string unit_member(const Stamp& t) {
    return t.unit == nullptr ? std::string() : ",\"unit\":" + std::to_string(t.unit->address);
}

}  // namespace

void CaptureSink::raw(const Stamp& t, bool sent, const std::uint8_t* bytes, std::size_t n) {
    add(t, std::string("\"event\":\"") + (sent ? "tx" : "rx") + "\"" + unit_member(t) +
               ",\"hex\":\"" + to_hex(bytes, n) + "\"");
}

void CaptureSink::request(const Stamp& t, const RequestEvent& e) {
    JsonObject o;
    o.text("event", "request");
    if (t.unit != nullptr) o.integer("unit", t.unit->address);
    o.integer("round", e.round);
    o.text("code", wire::hex_byte(e.code));
    o.text("result", request_result_row(e.result).text);
    if (!e.why.empty()) o.text("why", e.why);
    add(t, members(o));
}

void CaptureSink::late(const Stamp& t, const LateEvent& e) {
    JsonObject o;
    o.text("event", "late");
    if (t.unit != nullptr) o.integer("unit", t.unit->address);
    o.text("code", wire::hex_byte(e.code));
    o.integer("ms", e.after_ms);
    add(t, members(o));
}

void CaptureSink::round(const Stamp& t, const RoundEvent& e) {
    ++rounds_;
    if (e.outcome == RoundEvent::Published) ++published_;
    JsonObject o;
    o.text("event", "round");
    if (t.unit != nullptr) o.integer("unit", t.unit->address);
    o.integer("round", e.number);
    o.text("result", round_outcome_row(e.outcome).capture);
    o.integer("ms", e.ms);
    if (e.outcome == RoundEvent::Published) {
        o.text("record", to_hex(e.record.data(), e.record.size()));
    } else {
        o.text("code", e.request);
        o.text("why", e.why);
    }
    add(t, members(o));
}

void CaptureSink::control(const Stamp& t, const ControlEvent& e) {
    JsonObject o;
    o.text("event", "control");
    if (t.unit != nullptr) o.integer("unit", t.unit->address);
    if (e.request != nullptr) {
        o.integer("code", e.request->code);
        o.integer("value", e.request->value);
        o.text("text", e.request->text);
    }
    o.boolean("sent", e.sent);
    o.boolean("answered", e.answered);
    if (e.have_status) o.integer("status", e.status);
    o.integer("ms", e.ms);
    if (!e.why.empty()) o.text("why", e.why);
    add(t, members(o));
}

void CaptureSink::line(const Stamp& t, const LineEvent& e) {
    JsonObject o;
    o.text("event", "line");
    o.text("result", line_event_row(e.kind).capture);
    o.text("port", e.port);
    if (!e.error.empty()) o.text("why", e.error);
    add(t, members(o));
}

void CaptureSink::unit(const Stamp& t, const UnitEvent& e) {
    JsonObject o;
    o.text("event", "unit");
    o.integer("unit", e.address);
    o.text("result", unit_event_row(e.kind).capture);
    o.integer("failed_rounds", e.failed_rounds);
    add(t, members(o));
}

void CaptureSink::summary(const Stamp& t, const Summary& s) {
    if (t.unit == nullptr) end(t, s, {});
}

void CaptureSink::end(const Stamp& t, const Summary& s, const std::string& next) {
    JsonObject o;
    o.text("event", "end");
    for (const SummaryMemberRow& m : kSummaryMembers)
        if (m.in_capture) o.integer(m.name, static_cast<long long>(m.value(s)));
    if (!next.empty()) o.text("next", next);
    add(t, members(o));
    write_out();
}

}  // namespace tool
