// glacio-fuzz-config: the configuration file of `glacio-host run`
// (read_run_config, through a file as run reads it) on any text, then
// control commands given for the units it names (assign_control).
//
// Input: the file's text up to the first NUL; after it, up to four control
// texts ([UNIT:]CODE[:VALUE]), each ended by a NUL or the input's end.
//
// What must hold:
//  - only ConfigError leaves read_run_config, its message one line that
//    starts with the file's name;
//  - the file is refused exactly when it is no JSON for the tools' reader or
//    breaks a rule of the harness's own reading of the format: an object
//    with only "lines", a non-empty array of lines; each line an object with
//    only "port" (non-empty text), "baud" (a whole number, a speed the line
//    can set), "scenario" (non-empty text, only without a port) and "units",
//    a non-empty array; each unit an object with only "address" (1 to 254,
//    required, none twice on a line), "name" (1 to 32 letters, digits, '_',
//    '-', '.', none twice in the file), "settings" (non-empty text) and
//    "interval" (0 to 86400000 ms);
//  - a configuration taken is what the file says, member by member, with
//    the file names of settings and scenarios relative to the file's folder;
//    and its first line with a twin of its first unit is refused: a twin of
//    its address without a name, and a twin of its name (if any) at an
//    address free on the line;
//  - a control text is taken exactly when it names one unit (a name, or the
//    address of units without a name; with one unit in all it may be left
//    out, and a prefix naming that unit counts as UNIT when what follows is
//    a command) and a code that sends a command, with a value only for 106
//    and then from -3276 to 3276; it goes to that unit alone, as given; a
//    refusal is one line and changes no unit.
#include "host/options/config.h"

#include "host/input/json_input.h"
#include "host/wire/serial.h"

#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using tool::LineOptions;
using tool::UnitOptions;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-config: %s\n", what);
    std::abort();
}

std::string g_dir;   // scratch directory of this process; the file's folder
std::string g_file;  // the configuration file

bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == std::string::npos &&
           text.find('\r') == std::string::npos;
}

// --- The harness's own reading of the format -----------------------------------

bool only(const Json::Value& v, const std::set<std::string>& allowed) {
    for (const std::string& name : v.getMemberNames())
        if (allowed.count(name) == 0) return false;
    return true;
}

std::optional<long long> whole(const Json::Value& v, long long min, long long max) {
    if (!v.isIntegral() || !v.isInt64() || v.asInt64() < min || v.asInt64() > max)
        return std::nullopt;
    return v.asInt64();
}

std::optional<std::string> text(const Json::Value& v) {
    if (!v.isString() || v.asString().empty()) return std::nullopt;
    return v.asString();
}

bool name_ok(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// A file name as run opens it: as given when absolute, else in the
// configuration's folder.
std::string in_folder(const std::string& file) {
    return file[0] == '/' ? file : g_dir + "/" + file;
}

// The configuration the file describes, or nullopt when it breaks a rule.
std::optional<std::vector<LineOptions>> expected(const Json::Value& root) {
    if (!root.isObject() || !only(root, {"lines"})) return std::nullopt;
    const Json::Value& lines = root["lines"];
    if (!lines.isArray() || lines.empty()) return std::nullopt;
    std::vector<LineOptions> out;
    std::set<std::string> names;
    for (const Json::Value& l : lines) {
        if (!l.isObject() || !only(l, {"port", "baud", "scenario", "units"})) return std::nullopt;
        LineOptions line;
        if (l.isMember("port")) {
            line.port = text(l["port"]);
            if (!line.port) return std::nullopt;
        }
        if (l.isMember("baud")) {
            const auto baud = whole(l["baud"], 50, 4000000);
            if (!baud || !wire::is_supported_baud(static_cast<int>(*baud))) return std::nullopt;
            line.baud = static_cast<int>(*baud);
        }
        if (l.isMember("scenario")) {
            const auto scenario = text(l["scenario"]);
            if (line.port || !scenario) return std::nullopt;
            line.scenario = in_folder(*scenario);
        }
        const Json::Value& units = l["units"];
        if (!units.isArray() || units.empty()) return std::nullopt;
        std::set<long long> addresses;
        for (const Json::Value& u : units) {
            if (!u.isObject() || !only(u, {"address", "name", "settings", "interval"}))
                return std::nullopt;
            UnitOptions unit;
            const auto address = whole(u["address"], 1, 254);
            if (!address || !addresses.insert(*address).second) return std::nullopt;
            unit.address = static_cast<int>(*address);
            if (u.isMember("name")) {
                const auto name = text(u["name"]);
                if (!name || !name_ok(*name) || !names.insert(*name).second) return std::nullopt;
                unit.name = *name;
            }
            if (u.isMember("settings")) {
                const auto settings = text(u["settings"]);
                if (!settings) return std::nullopt;
                unit.settings = in_folder(*settings);
            }
            if (u.isMember("interval")) {
                const auto interval = whole(u["interval"], 0, 86400000);
                if (!interval) return std::nullopt;
                unit.interval_ms = static_cast<unsigned>(*interval);
            }
            line.units.push_back(unit);
        }
        out.push_back(line);
    }
    return out;
}

void check_same(const std::vector<LineOptions>& got, const std::vector<LineOptions>& want) {
    require(got.size() == want.size(), "the configuration has another number of lines");
    for (std::size_t i = 0; i < got.size(); ++i) {
        const LineOptions& g = got[i];
        const LineOptions& w = want[i];
        require(g.port == w.port && g.baud == w.baud && g.scenario == w.scenario,
                "a line's port, speed or scenario is not the file's");
        require(g.units.size() == w.units.size(), "a line has another number of units");
        for (std::size_t j = 0; j < g.units.size(); ++j) {
            const UnitOptions& gu = g.units[j];
            const UnitOptions& wu = w.units[j];
            require(gu.address == wu.address, "a unit's address is not the file's");
            require(gu.name == wu.name, "a unit's name is not the file's");
            require(gu.settings == wu.settings, "a unit's settings file is not the file's");
            require(gu.interval_ms == wu.interval_ms, "a unit's interval is not the file's");
            require(gu.controls.empty(), "a unit has control commands the file did not give");
        }
    }
}

// Whether read_run_config refuses `root`, written as a file.
bool refused(const Json::Value& root) {
    Json::StreamWriterBuilder builder;
    const std::string text = Json::writeString(builder, root);
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    try {
        tool::read_run_config(g_file);
    } catch (const tool::ConfigError& e) {
        require(one_line(e.what()), "a refusal is not one line");
        return true;
    }
    return false;
}

// A configuration taken, given a second unit with the first one's address
// or name.
void check_twins(const Json::Value& root) {
    Json::Value twin = root;
    Json::Value& units = twin["lines"][0]["units"];
    Json::Value unit = units[0];
    unit.removeMember("name");
    units.append(unit);
    require(refused(twin), "two units with one address on a line were taken");
    if (!root["lines"][0]["units"][0].isMember("name")) return;
    std::set<int> used;
    for (const Json::Value& u : root["lines"][0]["units"]) used.insert(u["address"].asInt());
    int free = 1;
    while (used.count(free) != 0) ++free;
    if (free > 254) return;
    Json::Value named = root;
    Json::Value copy = named["lines"][0]["units"][0];
    copy["address"] = free;
    named["lines"][0]["units"].append(copy);
    require(refused(named), "two units with one name were taken");
}

// --- Control commands -------------------------------------------------------------

std::optional<long long> decimal(const std::string& s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -v : v;
}

// Where `control` must go, and its code and value; nullopt when it must be refused.
struct Target {
    std::size_t line, unit;
    int code;
    long long value;
};

// `rest` (CODE[:VALUE]) as a command for the unit of `t`; nullopt when it is none.
std::optional<Target> command(Target t, const std::string& rest) {
    const std::size_t colon = rest.find(':');
    const auto code = decimal(rest.substr(0, colon));
    if (!code || (*code != 100 && *code != 102 && *code != 106)) return std::nullopt;
    t.code = static_cast<int>(*code);
    if (t.code != 106) {
        if (colon != std::string::npos) return std::nullopt;
        return t;
    }
    if (colon == std::string::npos) return std::nullopt;
    const auto value = decimal(rest.substr(colon + 1));
    if (!value || *value < -3276 || *value > 3276) return std::nullopt;
    t.value = *value;
    return t;
}

std::optional<Target> expected_target(const std::vector<LineOptions>& lines,
                                       const std::string& control) {
    std::size_t count = 0;
    for (const LineOptions& l : lines) count += l.units.size();
    std::string rest = control;
    Target t{0, 0, 0, 0};
    if (count == 1) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!lines[i].units.empty()) t.line = i;
        const UnitOptions& u = lines[t.line].units[0];
        const std::size_t colon = control.find(':');
        const std::string which = control.substr(0, colon);
        const auto address = decimal(which);
        if (colon != std::string::npos &&
            (u.name == which || (address && u.name.empty() && u.address == *address)))
            if (const auto prefixed = command(t, control.substr(colon + 1))) return prefixed;
    } else {
        const std::size_t colon = control.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::string which = control.substr(0, colon);
        rest = control.substr(colon + 1);
        const auto address = decimal(which);
        std::size_t matches = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (std::size_t j = 0; j < lines[i].units.size(); ++j) {
                const UnitOptions& u = lines[i].units[j];
                if (u.name == which || (address && u.name.empty() && u.address == *address)) {
                    t.line = i;
                    t.unit = j;
                    ++matches;
                }
            }
        if (matches != 1) return std::nullopt;
    }
    return command(t, rest);
}

void check_control(std::vector<LineOptions>& lines, const std::string& control) {
    const std::optional<Target> want = expected_target(lines, control);
    const std::vector<LineOptions> before = lines;
    const std::string error = tool::assign_control(lines, control);
    if (!want) {
        require(!error.empty(), "a control text that must be refused was taken");
        require(one_line(error) && error.rfind("--control ", 0) == 0,
                "a control text's refusal is not one line naming --control");
    } else {
        require(error.empty(), "a control text for one unit and a sending code was refused");
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (std::size_t j = 0; j < lines[i].units.size(); ++j) {
            const auto& now = lines[i].units[j].controls;
            const auto& was = before[i].units[j].controls;
            if (want && want->line == i && want->unit == j) {
                require(now.size() == was.size() + 1, "the control did not go to its unit");
                const tool::ControlRequest& c = now.back();
                require(c.code == want->code && c.value == want->value && c.text == control,
                        "the control's code, value or text is not the one given");
            } else {
                require(now.size() == was.size(), "a control went to another unit");
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/glacio-fuzz-config-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_file = g_dir + "/run.json";
    std::atexit([] {
        std::remove(g_file.c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    const std::size_t text_size = strnlen(p, size);
    const std::string text(p, text_size);
    std::vector<std::string> controls;
    for (std::size_t at = text_size + 1; at <= size && controls.size() < 4;) {
        const std::size_t n = strnlen(p + at, size - at);
        if (at < size) controls.emplace_back(p + at, n);
        at += n + 1;
    }
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));

    std::optional<std::vector<LineOptions>> want;
    Json::Value root;
    try {
        root = input::parse_json(text);
        want = expected(root);
    } catch (const input::JsonSyntaxError&) {
    }
    std::vector<LineOptions> got;
    try {
        got = tool::read_run_config(g_file);
    } catch (const tool::ConfigError& e) {
        const std::string what = e.what();
        require(one_line(what) && what.rfind(g_file + ": ", 0) == 0,
                "a refusal is not one line naming the file");
        require(!want, "a configuration that keeps every rule was refused");
        return 0;
    }
    require(want.has_value(), "a configuration that breaks a rule was taken");
    check_same(got, *want);
    check_twins(root);
    for (const std::string& c : controls) check_control(got, c);
    return 0;
}
