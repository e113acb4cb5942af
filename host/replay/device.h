// The device a replay script drives: made by the plugin, and each action of
// the script run on it, its outcome on the trace.
#pragma once

#include "host/common/json_writer.h"
#include "host/replay/fields.h"
#include "host/replay/trace.h"
#include "host/standin/loader.h"

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tool {

class ReplayDevice {
public:
    // Loads the plugin and makes its device; throws standin::LoadError.
    ReplayDevice(const std::string& plugin_path, Trace& trace);

    // Runs one action (a line of parse_action()); ScriptError when the
    // action is malformed, before any part of it has reached the device.
    void run(const Json::Value& action);

private:
    struct Op {
        const char* name;
        std::vector<const char*> fields;  // fields besides "op"
        void (ReplayDevice::*run)(const Fields&);
    };
    static const Op kOps[];

    void create();

    // Runs a plugin call; the exception it threw, if any, goes on the action line.
    // A trace that cannot be written is not the plugin's failure: it ends
    // the replay.
    static std::optional<ExceptionInfo> guarded(const std::function<void()>& call);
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
    void emit_result(const char* op, const std::optional<ExceptionInfo>& e, T result) {
        trace_.emit(outcome(op, e, [&](JsonObject& line) {
                        if constexpr (std::is_same_v<T, bool>)
                            line.boolean("result", result);
                        else
                            line.integer("result", result);
                    }).str());
    }
    void emit_op(const char* op) { trace_.emit(JsonObject().text("op", op).str()); }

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

    Trace& trace_;
    standin::Plugin plugin_;
    standin::DevicePtr device_;  // declared after plugin_: deleted before the code is unloaded
    PMBusProtocol* pmbus_ = nullptr;
};

}  // namespace tool
