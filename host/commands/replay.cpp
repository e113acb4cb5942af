// glacio-host replay: drives one device through a script of JSON Lines and
// prints, as JSON Lines, every host call the plugin makes and the outcome of
// every action.
//
// Each script line is checked completely before anything of it reaches the
// device, so a malformed line stops the script without half-running it. The
// lines before it have run and their trace is out.
#include "host/common/user_error.h"
#include "host/commands/commands.h"
#include "host/common/hex.h"
#include "host/common/json_writer.h"
#include "host/common/text.h"
#include "host/common/paths.h"
#include "host/commands/replay_stdout.h"
#include "host/common/std_streams.h"

#include "host/input/bounded_input.h"
#include "host/input/json_input.h"
#include "host/standin/loader.h"
#include "host/standin/recorder.h"

#include <json/value.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tool {

namespace {

// A script line the tool cannot run; what() names the problem, without the line number.
class ScriptError : public UserError {
public:
    using UserError::UserError;
};

// Upper bounds that keep a script from asking for absurd amounts of memory.
constexpr long long kMaxBuffer = 65536;  // ioctl input and output buffers, cache blobs
constexpr long long kMaxRules = 100000;  // batch rules added by one action

// Host calls that a `throw` action may name: every call the stand-in host logs.
const char* const kHostCalls[] = {
    "write_pmbus_cmd", "SendSP",         "SaveDeviceHistory",     "Reset",
    "OpenPort",        "RefreshStatus",  "InitSetting",           "get_ttime",
    "CheckAOReport",   "CheckThreshold", "DoBatchCheckThreshold", "CheckThresholdBool",
};

// Where the trace goes for the time of a replay: the original standard
// output, line by line, each line checked and flushed (a trace that stops
// short, at a plugin that crashes, still holds every line before), and the
// plugin's own output taken off it.
struct Trace {
    PluginStdout* plugin = nullptr;
    LineOutput* out = nullptr;
};
Trace g_trace;

// What the plugin has written so far, each line as {"stdout": TEXT}, in its
// place before the line that follows it.
void emit_plugin_output(bool all) {
    for (const std::string& text : g_trace.plugin->take_lines(all))
        g_trace.out->write(JsonObject().text("stdout", text).str());
}

void emit(const std::string& line) {
    emit_plugin_output(false);
    g_trace.out->write(line);
}

std::string hex_byte(long long v) {
    const auto b = static_cast<unsigned char>(v);
    return to_hex(&b, 1);
}

long long int_arg(const standin::HostCall& c, std::size_t i) {
    return i < c.ints.size() ? c.ints[i] : 0;
}
const std::string& text_arg(const standin::HostCall& c, std::size_t i) {
    static const std::string empty;
    return i < c.texts.size() ? c.texts[i] : empty;
}

// The trace line of one host call (argument layout in host/standin/recorder.h).
std::string call_line(const standin::HostCall& c) {
    JsonObject o;
    o.text("call", c.name);
    if (c.name == "write_pmbus_cmd") {
        o.text("class", hex_byte(int_arg(c, 0)))
            .text("code", hex_byte(int_arg(c, 1)))
            .text("data", to_hex(c.bytes));
    } else if (c.name == "SendSP") {
        o.integer("type", int_arg(c, 0))
            .integer("size", int_arg(c, 1))
            .boolean("flag", c.flag)
            .text("record", to_hex(c.bytes));
    } else if (c.name == "SaveDeviceHistory") {
        o.integer("size", int_arg(c, 0)).text("record", to_hex(c.bytes));
    } else if (c.name == "CheckAOReport") {
        o.text("key", text_arg(c, 0)).real("value", static_cast<float>(c.value));
    } else if (c.name == "CheckThreshold") {
        o.text("key", text_arg(c, 0))
            .text("text", text_arg(c, 1))
            .real("value", static_cast<float>(c.value))
            .integer("arg", int_arg(c, 0));
    } else if (c.name == "DoBatchCheckThreshold") {
        o.integer("rules", int_arg(c, 0));
    } else if (c.name == "CheckThresholdBool") {
        o.integer("level", int_arg(c, 0))
            .text("key", text_arg(c, 0))
            .text("id", text_arg(c, 1))
            .text("name", text_arg(c, 2))
            .text("desc", text_arg(c, 3))
            .boolean("active", c.flag)
            .integer("seq", int_arg(c, 1));
    }
    return o.str();
}

// --- Script lines ---------------------------------------------------------

// Typed access to the fields of one action, with the checks that make a line
// malformed. A field that is absent takes the default; one that is present
// must have the right type and range.
class Fields {
public:
    explicit Fields(const input::JsonMember& action) : action_(action) {}

    bool has(const char* name) const { return action_[name].given(); }

    long long integer(const char* name, long long fallback, long long min, long long max) const {
        if (!has(name)) return fallback;
        const std::optional<long long> v = action_[name].whole_number(min, max);
        if (!v)
            throw ScriptError(field(name) + " must be an integer from " + std::to_string(min) +
                              " to " + std::to_string(max));
        return *v;
    }
    long long required_integer(const char* name, long long min, long long max) const {
        require(name);
        return integer(name, 0, min, max);
    }

    std::optional<bool> boolean(const char* name) const {
        if (!has(name)) return std::nullopt;
        const std::optional<bool> v = action_[name].flag();
        if (!v) throw ScriptError(field(name) + " must be true or false");
        return v;
    }

    std::string text(const char* name, const std::string& fallback) const {
        if (!has(name)) return fallback;
        const std::optional<std::string> v = action_[name].string();
        if (!v) throw ScriptError(field(name) + " must be a text");
        return *v;
    }

    std::vector<unsigned char> hex(const char* name, std::size_t max_bytes) const {
        const std::string text = this->text(name, "");
        const auto bytes = parse_hex(text);
        if (!bytes) throw ScriptError(field(name) + " is not hex text");
        if (bytes->size() > max_bytes)
            throw ScriptError(field(name) + " holds " + std::to_string(bytes->size()) +
                              " bytes, more than " + std::to_string(max_bytes));
        return *bytes;
    }
    std::vector<unsigned char> required_hex(const char* name, std::size_t max_bytes) const {
        require(name);
        return hex(name, max_bytes);
    }

    input::JsonMember object(const char* name) const {
        require(name);
        const input::JsonMember v = action_[name];
        if (!v.value().isObject()) throw ScriptError(field(name) + " must be an object");
        return v;
    }

    std::vector<std::string> texts(const char* name) const {
        require(name);
        const input::JsonMember v = action_[name];
        if (!v.value().isArray()) throw ScriptError(field(name) + " must be an array of texts");
        std::vector<std::string> out;
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            const std::optional<std::string> item = v[i].string();
            if (!item) throw ScriptError(field(name) + " must be an array of texts");
            out.push_back(*item);
        }
        return out;
    }

    // An object whose members are all numbers that fit a float.
    std::map<std::string, float> float_map(const char* name) const {
        std::map<std::string, float> out;
        const input::JsonMember v = object(name);
        constexpr double kMax = std::numeric_limits<float>::max();
        for (const std::string& member : v.member_names()) {
            const std::optional<double> d = v[member].numeric(-kMax, kMax);
            if (!d)
                throw ScriptError(field(name) + " member " + json_quote(member) +
                                  " must be a number that fits a float");
            out[member] = static_cast<float>(*d);
        }
        return out;
    }

    // An object whose members are all integers that fit an int.
    std::map<std::string, int> int_map(const char* name) const {
        std::map<std::string, int> out;
        const input::JsonMember v = object(name);
        for (const std::string& member : v.member_names()) {
            const std::optional<long long> i = v[member].whole_number(
                std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            if (!i)
                throw ScriptError(field(name) + " member " + json_quote(member) +
                                  " must be an integer that fits an int");
            out[member] = static_cast<int>(*i);
        }
        return out;
    }

private:
    static std::string field(const char* name) { return "field \"" + std::string(name) + "\""; }
    void require(const char* name) const {
        if (!has(name)) throw ScriptError("missing " + field(name));
    }

    const input::JsonMember& action_;
};

// One line of JSON text as an object, or a ScriptError naming what is wrong.
Json::Value parse_action(const std::string& line) {
    Json::Value action;
    try {
        action = input::parse_json(line);
    } catch (const input::JsonSyntaxError& e) {
        throw ScriptError("bad JSON at column " + std::to_string(e.column()) + ": " + e.reason());
    }
    const input::JsonMember a(action, "script");
    if (!a.value().isObject()) throw ScriptError("an action must be a JSON object");
    if (!a["op"].given()) throw ScriptError("missing field \"op\"");
    if (!a["op"].string()) throw ScriptError("field \"op\" must be a text");
    return action;
}

// --- The session ------------------------------------------------------------

class Session {
public:
    explicit Session(const std::string& plugin_path) : plugin_(plugin_path) { create(); }

    // Runs one action; ScriptError when the action is malformed, before any
    // part of it has reached the device.
    void run(const Json::Value& action);

private:
    struct Op {
        const char* name;
        std::vector<const char*> fields;  // fields besides "op"
        void (Session::*run)(const Fields&);
    };
    static const Op kOps[];

    void create() {
        device_ = plugin_.create_device();
        pmbus_ = dynamic_cast<PMBusProtocol*>(device_.get());
        if (pmbus_ == nullptr)
            throw standin::LoadError("the device of " + plugin_.path() + " does not speak PMBus");
    }

    // Runs a plugin call; the exception it threw, if any, goes on the action line.
    // A trace that cannot be written is not the plugin's failure: it ends
    // the replay.
    static std::optional<ExceptionInfo> guarded(const std::function<void()>& call) {
        try {
            call();
            return std::nullopt;
        } catch (const OutputError&) {
            throw;
        } catch (...) {
            return describe_current_exception();
        }
    }
    // The action line up to its result: the op, then either the exception
    // the call threw or what `add_result` adds.
    template <typename AddResult>
    static JsonObject outcome(const char* op, const std::optional<ExceptionInfo>& e,
                              AddResult&& add_result) {
        JsonObject line;
        line.text("op", op);
        if (e)
            line.text("exception", e->what).text("type", e->type);
        else
            add_result(line);
        return line;
    }
    // The action line of a call whose result is a number or a bool.
    template <typename T>
    static void emit_result(const char* op, const std::optional<ExceptionInfo>& e, T result) {
        emit(outcome(op, e, [&](JsonObject& line) {
                 if constexpr (std::is_same_v<T, bool>)
                     line.boolean("result", result);
                 else
                     line.integer("result", result);
             }).str());
    }
    static void emit_op(const char* op) { emit(JsonObject().text("op", op).str()); }

    void settings(const Fields& f);
    void refresh(const Fields& f);
    void frame(const Fields& f);
    void ioctl(const Fields& f);
    void cache(const Fields& f);
    void get_value(const Fields& f);
    void analog(const Fields& f);
    void rules(const Fields& f);
    void thresholds(const Fields& f);
    void state(const Fields& f);
    void returns(const Fields& f);
    void throw_next(const Fields& f);
    void renew(const Fields& f);
    void dump(const Fields& f);

    standin::Plugin plugin_;
    standin::DevicePtr device_;  // declared after plugin_: deleted before the code is unloaded
    PMBusProtocol* pmbus_ = nullptr;
};

const Session::Op Session::kOps[] = {
    {"settings", {"settings", "data_id"}, &Session::settings},
    {"refresh", {}, &Session::refresh},
    {"frame", {"data", "status", "length"}, &Session::frame},
    {"ioctl", {"code", "in", "out_size"}, &Session::ioctl},
    {"cache", {"hex"}, &Session::cache},
    {"get_value", {"index", "name"}, &Session::get_value},
    {"analog", {"names", "values"}, &Session::analog},
    {"rules", {"count"}, &Session::rules},
    {"thresholds", {"levels", "values"}, &Session::thresholds},
    {"state", {"cmd_state"}, &Session::state},
    {"returns", {"CheckAOReport", "DoBatchCheckThreshold"}, &Session::returns},
    {"throw", {"call"}, &Session::throw_next},
    {"new", {}, &Session::renew},
    {"dump", {}, &Session::dump},
};

void Session::run(const Json::Value& line) {
    const input::JsonMember action(line, "script");
    const std::string name = *action["op"].string();
    const Op* op = nullptr;
    for (const Op& o : kOps)
        if (name == o.name) op = &o;
    if (op == nullptr) throw ScriptError("unknown op " + json_quote(name));
    // A misspelt field would otherwise silently take its default.
    for (const std::string& member : action.member_names()) {
        if (member == "op") continue;
        bool known = false;
        for (const char* f : op->fields) known = known || member == f;
        if (!known)
            throw ScriptError("op \"" + name + "\" has no field " + json_quote(member));
    }
    (this->*op->run)(Fields(action));
}

void Session::settings(const Fields& f) {
    const Json::Value& settings = f.object("settings").value();
    const bool has_id = f.has("data_id");
    const auto id = f.integer("data_id", 0, 0, std::numeric_limits<std::uint32_t>::max());
    if (has_id) device_->data_id_ = static_cast<std::uint32_t>(id);
    int result = 0;
    const auto e = guarded([&] { result = device_->InitSetting(settings); });
    emit_result("settings", e, result);
}

void Session::refresh(const Fields&) {
    int result = 0;
    const auto e = guarded([&] { result = device_->RefreshStatus(); });
    emit_result("refresh", e, result);
}

void Session::frame(const Fields& f) {
    const auto data = f.hex("data", PMBusFrame::kDataCapacity);
    const auto status = f.integer("status", 0, 0, 255);
    const auto length =
        f.integer("length", static_cast<long long>(data.size()), 0,
                  std::numeric_limits<std::uint16_t>::max());
    // Zero beyond the data given, so the device may read its 12 bytes.
    const standin::FrameImage frame(static_cast<unsigned char>(status),
                                    static_cast<std::uint16_t>(length), data.data(), data.size());
    pmbus_->rx_frame_ = frame.frame();
    int result = 0;
    const auto e = guarded([&] { result = pmbus_->process_payload(); });
    pmbus_->rx_frame_ = nullptr;
    emit(outcome("frame", e, [&](JsonObject& line) { line.integer("result", result); })
             .integer("cmd_state", pmbus_->cmd_state_)
             .str());
}

void Session::ioctl(const Fields& f) {
    const auto code = f.required_integer("code", std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max());
    const auto in = f.hex("in", kMaxBuffer);
    const auto out_size = f.integer("out_size", 4, 0, kMaxBuffer);
    std::vector<unsigned char> out(static_cast<std::size_t>(out_size), 0xAA);
    int out_len = -1;
    int ret = 0;
    const auto e = guarded([&] {
        ret = device_->DeviceIoControl(static_cast<int>(code), in.data(),
                                       static_cast<int>(in.size()), out.data(),
                                       static_cast<int>(out_size), out_len);
    });
    emit(outcome("ioctl", e, [&](JsonObject& line) { line.integer("ret", ret); })
             .text("out", to_hex(out))
             .integer("out_len", out_len)
             .str());
}

void Session::cache(const Fields& f) {
    const auto blob = f.required_hex("hex", kMaxBuffer);
    bool result = false;
    const auto e = guarded(
        [&] { result = device_->LoadFromCache(blob.data(), static_cast<int>(blob.size())); });
    emit_result("cache", e, result);
}

// Get_Value is not listed with a result: its result is text, and this device
// never returns one. Should a plugin return, the text is shown as "result".
void Session::get_value(const Fields& f) {
    const auto index = f.integer("index", 0, 0, std::numeric_limits<unsigned int>::max());
    const std::string name = f.text("name", "");
    std::string result;
    const auto e = guarded([&] { result = device_->Get_Value(static_cast<unsigned>(index), name); });
    emit(outcome("get_value", e, [&](JsonObject& line) { line.text("result", result); }).str());
}

void Session::analog(const Fields& f) {
    auto names = f.texts("names");
    auto values = f.float_map("values");
    device_->ao_names_ = std::move(names);
    device_->ao_values_ = std::move(values);
    emit_op("analog");
}

void Session::rules(const Fields& f) {
    const auto count = f.required_integer("count", 0, kMaxRules);
    device_->batch_rules_.insert(device_->batch_rules_.end(), static_cast<std::size_t>(count),
                                 rule_value{});
    emit_op("rules");
}

void Session::thresholds(const Fields& f) {
    auto levels = f.int_map("levels");
    auto values = f.float_map("values");
    device_->threshold_levels_ = std::move(levels);
    device_->threshold_values_ = std::move(values);
    emit_op("thresholds");
}

void Session::state(const Fields& f) {
    pmbus_->cmd_state_ = static_cast<std::int32_t>(f.required_integer(
        "cmd_state", std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
    emit_op("state");
}

void Session::returns(const Fields& f) {
    const auto ao = f.boolean("CheckAOReport");
    const auto batch = f.boolean("DoBatchCheckThreshold");
    standin::Host& host = standin::Host::instance();
    if (ao) host.check_ao_report_result = *ao;
    if (batch) host.batch_check_result = *batch;
    emit_op("returns");
}

void Session::throw_next(const Fields& f) {
    if (!f.has("call")) throw ScriptError("missing field \"call\"");
    const std::string call = f.text("call", "");
    bool known = false;
    for (const char* c : kHostCalls) known = known || call == c;
    if (!known) throw ScriptError("field \"call\": no host call is named " + json_quote(call));
    standin::Host::instance().throw_next(call);
    emit_op("throw");
}

void Session::renew(const Fields&) {
    device_.reset();
    pmbus_ = nullptr;
    create();
    emit_op("new");
}

void Session::dump(const Fields&) {
    JsonObject levels, values;
    for (const auto& [key, level] : device_->threshold_levels_) levels.integer(key, level);
    for (const auto& [key, value] : device_->threshold_values_) values.real(key, value);
    emit(JsonObject()
             .text("op", "dump")
             .integer("cmd_state", pmbus_->cmd_state_)
             .integer("signal_seq", device_->signal_seq_)
             .boolean("data_ready", device_->data_ready_)
             .boolean("report_flag", device_->report_flag_)
             .integer("batch_rules", static_cast<long long>(device_->batch_rules_.size()))
             .integer("data_id", device_->data_id_)
             .text("device_type", device_->device_type_)
             .raw("threshold_levels", levels.str())
             .raw("threshold_values", values.str())
             .str());
}

// --- The command ------------------------------------------------------------

struct ReplayOptions {
    std::string plugin = default_plugin();
    std::string script;
    bool strict = false;
};

// The host's settings and the trace observer for the time of one replay.
class HostScope {
public:
    explicit HostScope(bool strict) {
        standin::Host& host = standin::Host::instance();
        host.clear();
        host.strict = strict;
        host.observer = [](const standin::HostCall& c) { emit(call_line(c)); };
    }
    ~HostScope() { standin::Host::instance().clear(); }
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};

int fail(const std::string& message) {
    // The trace before the error is complete, the plugin's lines included.
    if (g_trace.out != nullptr) emit_plugin_output(true);
    return report_user_error(message, "glacio-host replay");
}

// The script's descriptor, closed at the end unless it is standard input.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& name) {
        if (name == "-") return;
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = "cannot open script " + name + ": " + std::strerror(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode))
            error_ = "script " + name + " is a directory";
    }
    ~ScriptFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    int fd() const { return fd_ >= 0 ? fd_ : STDIN_FILENO; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// Runs the script's lines, one action each, until its end or a bad line.
int run_lines(Session& session, input::LineReader& lines) {
    std::string line;
    for (;;) {
        try {
            if (!lines.next(line)) return 0;
        } catch (const input::InputError& e) {
            if (lines.number() == 0) return fail(e.what());
            return fail("line " + std::to_string(lines.number()) + ": " + e.what());
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        try {
            session.run(parse_action(line));
        } catch (const ScriptError& e) {
            return fail("line " + std::to_string(lines.number()) + ": " + e.what());
        } catch (const standin::LoadError& e) {
            return fail("line " + std::to_string(lines.number()) + ": " + e.what());
        }
        // The log is printed as it grows; keep it from growing over a long script.
        standin::Host::instance().clear_calls();
    }
}

int run_script(const ReplayOptions& options) {
    const ScriptFile script(options.script);
    if (!script.error().empty()) return fail(script.error());
    input::LineReader lines(script.fd(), "script " + options.script);

    std::optional<PluginStdout> plugin_stdout;
    try {
        plugin_stdout.emplace(!options.strict);
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    LineOutput out(plugin_stdout->trace(), "standard output");
    g_trace = {&*plugin_stdout, &out};
    struct Restore {
        ~Restore() { g_trace = {}; }
    } restore;

    int status = 0;
    {
        HostScope host(options.strict);
        std::optional<Session> session;
        try {
            session.emplace(options.plugin);
        } catch (const std::exception& e) {
            status = fail(e.what());
        }
        if (session) status = run_lines(*session, lines);
    }
    // The last of the plugin's output, up to its device's deletion.
    emit_plugin_output(true);
    return status;
}

int replay(const ReplayOptions& options) {
    try {
        return run_script(options);
    } catch (const OutputError& e) {
        return output_failure(e, "glacio-host replay");
    }
}

}  // namespace

void add_replay_command(CLI::App& app, int& status) {
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* cmd = app.add_subcommand(
        "replay", "Run a script of host actions (JSON Lines) against one device and print "
                  "every host call the plugin makes, as JSON Lines");
    cmd->add_option("--plugin", options->plugin,
                    "Plugin to load (default: the one installed with glacio-host, which "
                    "--version names)");
    cmd->add_option("script", options->script, "Script file, or - for standard input")
        ->required();
    cmd->add_flag("--strict", options->strict,
                  "Give the device no more than the host guarantees: frames of exactly the "
                  "guaranteed size, and only the plugin's lines it flushed itself");
    name_values(*cmd, {{"--plugin", "PATH"}, {"script", "FILE"}});
    cmd->footer(
        "One action per line, {\"op\":...} plus fields:\n"
        "  settings   settings (object), data_id     refresh\n"
        "  frame      data (hex), status, length     ioctl      code, in (hex), out_size\n"
        "  cache      hex                            get_value  index, name\n"
        "  analog     names, values                  rules      count\n"
        "  thresholds levels, values                 state      cmd_state\n"
        "  returns    CheckAOReport, DoBatchCheckThreshold (bools)\n"
        "  throw      call (a host call's name)      new        dump\n"
        "A malformed line stops the script with exit status 2; a script that runs to\n"
        "its end exits 0. Format and samples: docs/host-tool.md.");
    cmd->callback([options, &status] { status = replay(*options); });
}

}  // namespace tool
