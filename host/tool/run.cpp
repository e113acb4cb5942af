// glacio-host run: the command line of the live poller.
#include "glacio8000/protocol.h"
#include "host/tool/commands.h"
#include "host/tool/run_session.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool {

namespace {

// The control texts stay unparsed until the callback runs, where a bad one can be reported in the
// tool's own words.
struct RunArgs {
    RunOptions options;
    std::vector<std::string> controls;
};

// Accepts a text that is one decimal number to its end. Overflow shows in errno alone, hence the
// reset first; `end` catches both a text without digits and a tail as in "12x". Leading blanks and
// a plus sign pass, as strtol allows them.
std::optional<long> parse_long(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// CODE or CODE:VALUE, for the codes that send a request to the unit. Only
// the set-point command takes (and needs) a value: a signed 16-bit number.
// Returns an error text, empty when `out` is filled.
std::string parse_control(const std::string& text, ControlRequest& out) {
    // Without a colon this is npos, and substr then takes the whole text as the code.
    const std::size_t colon = text.find(':');
    const std::string code_text = text.substr(0, colon);
    const std::optional<long> code = parse_long(code_text);
    // The range is tested before the cast because long can be wider than int: 4294967396 would
    // otherwise narrow to 100 and pass for a valid code.
    const glacio::ControlCode* c =
        code && *code >= std::numeric_limits<int>::min() && *code <= std::numeric_limits<int>::max()
            ? glacio::find_control_code(static_cast<int>(*code))
            : nullptr;
    if (c == nullptr || c->action != glacio::ControlAction::Send)
        return "--control " + text + ": the code must be one that sends a command (100, 102, 106)";
    // `out` is already partly filled when a later check fails, so it may be used only if the
    // returned text is empty.
    out.code = c->code;
    out.text = text;
    if (!c->setpoint) {
        if (colon != std::string::npos)
            return "--control " + text + ": code " + code_text + " takes no value";
        return {};
    }
    if (colon == std::string::npos)
        return "--control " + text + ": code " + code_text + " needs a value (CODE:VALUE)";
    // "106:-150" yields -150. "106:" leaves an empty text, which parse_long refuses, so it gets
    // the whole-number message.
    const std::optional<long> value = parse_long(text.substr(colon + 1));
    if (!value || *value < std::numeric_limits<std::int16_t>::min() ||
        *value > std::numeric_limits<std::int16_t>::max())
        return "--control " + text + ": the value must be a whole number from -32768 to 32767";
    // The limits above are those of the 16-bit type. The narrower range of the set-point is left
    // to the device and reported after the command was tried.
    out.value = static_cast<std::int16_t>(*value);
    return {};
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
    auto args = std::make_shared<RunArgs>();
    RunOptions& o = args->options;
    // Both defaults must be in place before the options are registered, since
    // capture_default_str() copies the current value into the help text.
    o.plugin = GLACIO_DEFAULT_PLUGIN;
    o.sim = GLACIO_DEFAULT_SIM;

    CLI::App* run = app.add_subcommand(
        "run",
        "Poll a unit over a serial line as the controller does: one line per round with the\n"
        "published readings and active alarms, and a summary at the end. Without --port the\n"
        "unit simulator glacio-sim is started on a pseudo-terminal and polled.");
    run->add_option("--plugin", o.plugin, "the device plugin to load")->capture_default_str();
    run->add_option("--port", o.port, "serial port of the unit (default: start glacio-sim)");
    run->add_option("--rounds", o.rounds, "poll rounds to run, 0 for until interrupted")
        ->capture_default_str();
    run->add_option("--interval", o.interval_ms,
                    "milliseconds from the start of one round to the next")
        ->capture_default_str();
    // Zero is refused, and the upper bound of ten minutes keeps the value well inside an int,
    // which is what the link takes.
    run->add_option("--timeout", o.timeout_ms, "milliseconds to wait for each answer")
        ->capture_default_str()
        ->check(CLI::Range(1u, 600000u));
    run->add_option("--settings", o.settings, "JSON device settings handed to InitSetting");
    auto* port = run->get_option("--port");
    // A scenario concerns the started simulator, so giving it together with --port is a usage
    // error.
    run->add_option("--scenario", o.scenario, "scenario for the started glacio-sim")
        ->excludes(port);
    run->add_flag("--json", o.json, "one JSON object per line instead of text");
    run->add_flag("--verbose", o.verbose, "print every frame sent and received on standard error");
    run->add_option("--control", args->controls,
                    "send a control command after a round and read its status back: 100, 102 or\n"
                    "106:SET-POINT; may be given more than once, one per round");

    // Capturing `args` by value keeps the option storage alive after this function returns. All
    // control texts are checked before run_session is called, so one bad text ends the command
    // with status 2 and no line opened. Their order on the command line is the order in which they
    // are sent.
    run->callback([args, &status] {
        RunOptions options = args->options;
        for (const std::string& text : args->controls) {
            ControlRequest c;
            const std::string error = parse_control(text, c);
            if (!error.empty()) {
                std::cerr << "glacio-host run: " << error << '\n';
                status = 2;
                return;
            }
            options.controls.push_back(c);
        }
        status = run_session(options);
    });
}

}  // namespace tool
