#include "host/replay/replay.h"

#include "host/common/std_streams.h"
#include "host/replay/device.h"
#include "host/replay/fields.h"
#include "host/replay/plugin_stdout.h"
#include "host/standin/recorder.h"

#include <optional>
#include <stdexcept>

namespace tool {

namespace {

// Runs the script's lines, one action each, until its end or a bad line;
// the error, or "".
std::string run_lines(ReplayDevice& device, input::LineReader& lines) {
    std::string line;
    for (;;) {
        try {
            if (!lines.next(line)) return {};
        } catch (const input::InputError& e) {
            if (lines.number() == 0) return e.what();
            return "line " + std::to_string(lines.number()) + ": " + e.what();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        try {
            device.run(parse_action(line));
        } catch (const ScriptError& e) {
            return "line " + std::to_string(lines.number()) + ": " + e.what();
        } catch (const standin::LoadError& e) {
            return "line " + std::to_string(lines.number()) + ": " + e.what();
        }
        // The log is printed as it grows; keep it from growing over a long script.
        standin::Host::instance().clear_calls();
    }
}

}  // namespace

std::string run_script(input::LineReader& lines, const ReplaySettings& settings,
                       const TraceWriter& trace) {
    std::optional<PluginStdout> plugin_stdout;
    try {
        plugin_stdout.emplace(!settings.strict);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    std::optional<LineOutput> out;
    TraceWriter write = trace;
    if (!write) {
        out.emplace(plugin_stdout->trace(), "standard output");
        write = [&out](const std::string& line) { out->write(line); };
    }
    Trace traced(*plugin_stdout, write);

    std::string error;
    {
        HostScope host(settings.strict, traced);
        std::optional<ReplayDevice> device;
        try {
            device.emplace(settings.plugin, traced);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (device) error = run_lines(*device, lines);
    }
    // The last of the plugin's output, up to its device's deletion: the
    // trace before an error is complete, the plugin's lines included.
    traced.emit_plugin_output();
    return error;
}

}  // namespace tool
