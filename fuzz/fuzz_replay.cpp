// glacio-fuzz-replay: `glacio-host replay` run in-process on a script of any
// lines, with the plugin loaded through the loader as the tool loads it.
//
// Input: the script's bytes, written to a file that the command reads.
//
// What must hold:
//  - the command ends with status 0 or 2, and never crashes;
//  - on 0 it writes nothing to standard error; on 2 exactly one line,
//    "glacio-host replay: line N: ..." with N the number of a line of the
//    script that is not blank;
//  - every line of the trace on standard output is a JSON object, and each
//    is an action's line ({"op": ...}), a host call ({"call": NAME} with one
//    of the host's call names) or a line the plugin printed ({"stdout":
//    TEXT});
//  - the actions' lines are one per line that ran, in order, with its op:
//    every line that is not blank on 0, those before line N on 2 (so a bad
//    line runs no part of itself).
#include "host/commands/commands.h"

#include "host/input/json_input.h"
#include "fuzz/run_command.h"

#include <json/reader.h>
#include <json/value.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "glacio-fuzz-replay: %s\n", what);
    std::abort();
}

std::string g_dir;     // scratch directory of this process
std::string g_script;  // the script file
std::string g_stdout;  // where standard output goes

const std::set<std::string> kCalls = {
    "write_pmbus_cmd", "SendSP",         "SaveDeviceHistory",     "Reset",
    "OpenPort",        "RefreshStatus",  "InitSetting",           "get_ttime",
    "CheckAOReport",   "CheckThreshold", "DoBatchCheckThreshold", "CheckThresholdBool",
};

int run_replay(std::string& err) {
    CLI::App app{"glacio-host"};
    int status = -1;
    tool::add_replay_command(app, status);
    std::vector<std::string> args = {"glacio-host", "replay", "--plugin", GLACIO_DEFAULT_PLUGIN,
                                     "--", g_script};
    require(fuzzing::run_command(app, std::move(args), err), "the command line was refused");
    return status;
}

// The script's lines as the tool numbers them: split at line feeds, a
// carriage return before one dropped.
std::vector<std::string> script_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

// The op of a line that ran: it is JSON for the tools' reader.
std::string op_of(const std::string& line) {
    Json::Value v;
    try {
        v = input::parse_json(line);
    } catch (const input::JsonSyntaxError&) {
        require(false, "a line that is no JSON ran");
    }
    require(v.isObject() && v["op"].isString(), "a line without an op ran");
    return v["op"].asString();
}

// The ops of the trace's action lines, each line checked.
std::vector<std::string> trace_ops(const std::string& out) {
    require(out.empty() || out.back() == '\n', "the trace does not end a line");
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    // Keys that differ only in bytes that are no UTF-8 are one key once
    // those bytes are written as U+FFFD: JSON allows it.
    builder["rejectDupKeys"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::vector<std::string> ops;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        Json::Value v;
        require(reader->parse(out.data() + at, out.data() + end, &v, nullptr) && v.isObject(),
                "a trace line is not a JSON object");
        at = end + 1;
        if (v.isMember("op")) {
            require(v["op"].isString() && !v.isMember("call") && !v.isMember("stdout"),
                    "an action's line is not one");
            ops.push_back(v["op"].asString());
        } else if (v.isMember("call")) {
            require(v["call"].isString() && kCalls.count(v["call"].asString()) == 1 &&
                        !v.isMember("stdout"),
                    "a host call's line does not name a host call");
        } else {
            require(v.size() == 1 && v["stdout"].isString(),
                    "a trace line is neither an action, a host call nor the plugin's output");
        }
    }
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loaded once for the whole run: each replay's own loading and unloading
    // then leaves the code (and the fuzzer's view of it) in place.
    if (::dlopen(GLACIO_DEFAULT_PLUGIN, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::fprintf(stderr, "glacio-fuzz-replay: %s\n", dlerror());
        std::abort();
    }
    char dir[] = "/tmp/glacio-fuzz-replay-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_script = g_dir + "/script.jsonl";
    g_stdout = g_dir + "/stdout";
    if (std::freopen(g_stdout.c_str(), "w+", stdout) == nullptr) std::abort();
    std::atexit([] {
        std::remove(g_script.c_str());
        std::remove(g_stdout.c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(g_script, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    const std::vector<std::string> lines = script_lines(text);

    fuzzing::clear_stdout();
    std::string err;
    const int status = run_replay(err);
    const std::string out = fuzzing::captured_stdout(g_stdout);
    require(status == 0 || status == 2, "replay ended with a status other than 0 or 2");

    std::size_t ran_to = lines.size();  // lines before this one ran
    if (status == 2) {
        const std::string prefix = "glacio-host replay: line ";
        require(err.rfind(prefix, 0) == 0 && err.back() == '\n' &&
                    err.find('\n') == err.size() - 1,
                "a stopped script did not write one error line naming its line");
        const std::size_t number = std::strtoul(err.c_str() + prefix.size(), nullptr, 10);
        require(number >= 1 && number <= lines.size() && !blank(lines[number - 1]),
                "the error line names no line of the script that is not blank");
        ran_to = number - 1;
    } else {
        require(err.empty(), "a script that ran to its end wrote to standard error");
    }
    std::vector<std::string> want;
    for (std::size_t i = 0; i < ran_to; ++i)
        if (!blank(lines[i])) want.push_back(op_of(lines[i]));
    require(trace_ops(out) == want,
            "the actions' lines are not one per line that ran, in order, with its op");
    return 0;
}
