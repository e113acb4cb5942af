// The trace of a replay: JSON Lines, one per action and one per host call the
// plugin makes, with the plugin's own output in its place, each of its lines
// as {"stdout": TEXT} before the trace line that follows it.
#pragma once

#include "host/replay/plugin_stdout.h"
#include "host/standin/recorder.h"

#include <functional>
#include <string>

namespace tool {

// Where the trace lines go, each without its line feed.
using TraceWriter = std::function<void(const std::string& line)>;

class Trace {
public:
    Trace(PluginStdout& plugin, TraceWriter out) : plugin_(plugin), out_(std::move(out)) {}

    // What the plugin has written so far, then `line`.
    void emit(const std::string& line);
    // What the plugin has written so far, a last line it has not finished too.
    void emit_plugin_output();

private:
    void emit_plugin_lines(bool all);

    PluginStdout& plugin_;
    TraceWriter out_;
};

// The trace line of one host call.
std::string call_line(const standin::HostCall& call);

// The stand-in host for the time of one replay: cleared, strict or not, and
// every host call traced as it is made.
class HostScope {
public:
    HostScope(bool strict, Trace& trace);
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};

}  // namespace tool
