// glacio-host run: the command line of the live poller.
#include "glacio8000/protocol.h"
#include "host/capture/writer.h"
#include "host/commands/commands.h"
#include "host/common/exit_status.h"
#include "host/common/installed_docs.h"
#include "host/common/paths.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/history/time.h"
#include "host/input/run_files.h"
#include "host/modbus/map.h"
#include "host/options/config.h"
#include "host/run/session.h"
#include "host/run/sink_list.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"
#include "host/wire/tcp_line.h"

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

struct RunArgs {
    RunOptions options;
    std::string port, baud, parity, stop_bits, address, rounds, interval, timeout, settings,
        scenario, config, history_retain;
    bool rs485 = false;
    std::vector<std::string> controls;
    bool list_controls = false;
    bool modbus_map = false;
    // The sinks that plug into the run, each with its options.
    SinkPlugs plugs = run::sink_plugs();
};

// A whole number from `min` to `max` given for `option`; an error text, empty
// when `out` is set.
std::string parse_number(const std::string& option, const std::string& text, long min, long max,
                         const char* unit, long& out) {
    const std::optional<long> v = parse_long(text);
    if (!v || *v < min || *v > max)
        return option + ": " + (text.empty() ? std::string("nothing") : "\"" + text + "\"") +
               " is not a whole number of " + unit + " from " + std::to_string(min) + " to " +
               std::to_string(max);
    out = *v;
    return {};
}

std::string list_controls() {
    std::string text = "Control codes (--control CODE or CODE:VALUE):\n";
    for (const glacio::ControlCode& c : glacio::kControlCodes) {
        text += "  " + std::to_string(c.code) + "  ";
        if (c.action == glacio::ControlAction::ReadStatus) {
            // The unit keeps one status: that of its most recent command.
            text += "reads the status of the most recent command, whatever its code\n";
            continue;
        }
        text += "sends request " + wire::hex_byte(c.request) + " with data " +
                wire::hex_byte(c.lead);
        if (c.setpoint)
            text += " and the set-point VALUE from -" + std::to_string(glacio::kSetpointMax) +
                    " to " + std::to_string(glacio::kSetpointMax) +
                    ", sent in tenths as a signed 16-bit word, high byte first";
        text += "\n";
    }
    text += "Status read back: ";
    for (std::size_t i = 0; i < kControlStatusCount; ++i) {
        const ControlResultRow& r = kControlResults[i];
        text += std::to_string(r.status) + " " + r.text;
        if (*r.meaning != '\0') text += std::string(" (") + r.meaning + ")";
        text += i + 1 < kControlStatusCount ? ", " : "\n";
    }
    return text;
}

// The line, its units and the pace of the rounds.
CLI::Option* add_line_options(CLI::App* run, RunArgs& args) {
    RunOptions& o = args.options;
    run->add_option("--plugin", o.plugin,
                    "the device plugin to load (default: the one installed with glacio-host,\n"
                    "which --version names)");
    auto* port = run->add_option(
        "--port", args.port,
        "serial port of the unit, or tcp://HOST:PORT (raw TCP) or rfc2217://HOST:PORT\n"
        "(Telnet with the COM-PORT-OPTION) for a serial device server (default: start\n"
        "glacio-sim)");
    run->add_option("--baud", args.baud, "line speed (default: the device's preset, 19200)");
    run->add_option("--parity", args.parity, "none, even or odd (default: none)");
    run->add_option("--stop-bits", args.stop_bits, "1 or 2 (default: 1)");
    run->add_flag("--rs485", args.rs485,
                  "turn on the kernel's RS-485 mode on the port (RTS raised while sending), for\n"
                  "adapters whose driver switches the transmitter");
    run->add_option("--address", args.address,
                    "address of the unit on the line, 1 to 254 (default: the device's preset, 1);\n"
                    "several (1,2,5) are polled in turn on the one line");
    run->add_option("--rounds", args.rounds, "poll rounds to run, 0 for until interrupted")
        ->default_str("0");
    run->add_option("--interval", args.interval,
                    "milliseconds from the start of one round to the next")
        ->default_str("1000");
    run->add_option("--timeout", args.timeout,
                    "milliseconds to wait for each answer, 1 to 600000")
        ->default_str("500");
    run->add_option("--settings", args.settings,
                    "JSON device settings handed to InitSetting (of every unit polled)");
    run->add_option("--scenario", args.scenario,
                    "scenario for the started glacio-sim (its format: man glacio-sim)")
        ->excludes(port);
    const std::string config_help =
        "JSON file of the lines and units to poll, each member in man 5 glacio-host.conf\n(see " +
        guide("run.md") + "); in place of --port, --baud, --address,\n--settings and --scenario";
    run->add_option("--config", args.config, config_help)
        ->excludes(port)
        ->excludes("--baud")
        ->excludes("--parity")
        ->excludes("--stop-bits")
        ->excludes("--rs485")
        ->excludes("--address")
        ->excludes("--settings")
        ->excludes("--scenario");
    return port;
}

// Where the run's output goes and the control commands.
void add_output_options(CLI::App* run, RunArgs& args) {
    RunOptions& o = args.options;
    run->add_flag("--json", o.json, "one JSON object per line instead of text");
    run->add_flag("--verbose", o.verbose,
                  "print every frame sent and received, and every line the plugin prints\n"
                  "(not only when it changes), on standard error");
    run->add_flag("--quiet", o.quiet,
                  "print only the summary on standard output (events still reach standard error)");
    run->add_option("--capture", o.capture,
                    "write every byte sent and received, and each answer's verdict, to this file\n"
                    "as JSON Lines, flushed per round (see " +
                        guide("capture.md") +
                        "); a folder (FOLDER/)\n"
                        "gets a new capture at each start and each reload of the line");
    run->add_flag("--overwrite", o.overwrite,
                  "let --capture replace a capture that is there already (nothing but a capture,\n"
                  "or an empty file, is ever written over)");
    run->add_option("--log", o.log, "append the output lines to this file too, flushed per round");
    run->add_option("--history", o.history,
                    "keep every round, record, alarm change and control command in this SQLite\n"
                    "database (created when missing, appended to; see " +
                        guide("history.md") + ")");
    run->add_option("--history-retain", args.history_retain,
                    "delete what --history keeps once it is older than this (45s, 90m, 12h, 30d),\n"
                    "a few rows at a time as the run goes");
    run->add_option("--site", o.site,
                    "the site's name, the status page's title (default: the configuration's\n"
                    "\"site\", else the host's name)");
    run->add_option("--fields", o.fields_file,
                    "JSON file naming the readings, with their units and scales, as the\n"
                    "configuration's \"fields\" (in its place; see " +
                        guide("run.md") + ")");
    run->add_option("--control", args.controls,
                    "send a control command after a round and read its status back: 100, 102 or\n"
                    "106:SET-POINT, with UNIT: (address or name) first when several units are\n"
                    "polled; may be given more than once, one per round");
    run->add_flag("--list-controls", args.list_controls,
                  "list the control codes, what each sends and the set-point's range, and exit");
    run->add_flag("--modbus-map", args.modbus_map,
                  "print the register map of --modbus as CSV, the readings named as --fields or\n"
                  "the configuration's \"fields\" name them, and exit (see " +
                      guide("modbus.md") + ")");
}

// The numbers of the command line into `options`; the first error's text,
// empty when all were good. The baud given, 0 when none.
std::string read_numbers(const RunArgs& args, RunOptions& options, int& baud) {
    std::string error;
    long v = 0;
    const auto number = [&](const char* option, const std::string& text, long min, long max,
                            const char* unit) {
        if (!error.empty()) return false;
        error = parse_number(option, text, min, max, unit, v);
        return error.empty();
    };
    if (!args.rounds.empty() && number("--rounds", args.rounds, 0, 1000000000, "rounds"))
        options.rounds = static_cast<unsigned>(v);
    if (!args.interval.empty() &&
        number("--interval", args.interval, 0, 86400000, "milliseconds"))
        options.interval_ms = static_cast<unsigned>(v);
    if (!args.timeout.empty() &&
        number("--timeout", args.timeout, 1, 600000, "milliseconds"))
        options.timeout_ms = static_cast<unsigned>(v);
    baud = 0;
    if (!args.baud.empty() && number("--baud", args.baud, 1, 4000000, "baud")) {
        baud = static_cast<int>(v);
        if (!wire::is_supported_baud(baud))
            error = "--baud: " + args.baud + " is not a line speed the serial line can set";
    }
    return error;
}

// The lines to poll, from --config or from the one line of the command line;
// throws ConfigError. `retain`: the history's retention as given, by the
// command line or else the configuration, and where ("--history-retain").
std::vector<LineOptions> lines_asked(const RunArgs& args, bool port_given, int baud, RunOptions& o,
                                     std::pair<std::string, std::string>& retain) {
    if (!o.fields_file.empty()) o.fields = read_fields_file(o.fields_file);
    retain = {"--history-retain", args.history_retain};
    if (!args.config.empty()) {
        ConfigExtras extras;
        std::vector<LineOptions> lines = read_run_config(args.config, &extras);
        if (extras.has_mqtt) o.mqtt = extras.mqtt;
        if (extras.has_modbus) o.modbus = extras.modbus;
        if (o.site.empty()) o.site = extras.site;
        if (o.fields_file.empty()) o.fields = extras.fields;
        if (o.history.empty()) o.history = extras.history;
        if (retain.second.empty() && !extras.history_retain.empty())
            retain = {args.config + ": history_retain", extras.history_retain};
        check_config_files(args.config, lines);
        return lines;
    }
    LineOptions line;
    if (port_given) line.port = args.port;
    if (baud != 0) line.baud = baud;
    if (!args.parity.empty() && !wire::parse_parity(args.parity, line.parity))
        throw ConfigError("--parity: \"" + shown(args.parity) + "\" is not none, even or odd");
    if (!args.stop_bits.empty()) {
        if (args.stop_bits != "1" && args.stop_bits != "2")
            throw ConfigError("--stop-bits: \"" + shown(args.stop_bits) + "\" is not 1 or 2");
        line.stop_bits = args.stop_bits == "2" ? 2 : 1;
    }
    if (port_given && wire::is_remote(args.port)) {
        try {
            wire::parse_remote(args.port);
        } catch (const wire::SerialError& e) {
            throw ConfigError("--port " + shown(args.port, 80) + ": " + e.what());
        }
        if (args.rs485) throw ConfigError("--rs485: only for a local serial port");
    }
    line.rs485 = args.rs485;
    line.scenario = args.scenario;
    for (int a : args.address.empty() ? std::vector<int>{1} : parse_address_list(args.address)) {
        UnitOptions u;
        u.address = a;
        u.settings = args.settings;
        line.units.push_back(u);
    }
    return {line};
}

// Why the files the run would write cannot be written: one of them is a
// file the run reads or another output, or --capture would destroy what is
// there. "" when all may be written.
std::string refused_outputs(const RunArgs& args, const RunOptions& o) {
    std::vector<input::NamedFile> inputs{{"--config", args.config},
                                         {"--fields", o.fields_file},
                                         {"--plugin", o.plugin},
                                         {"--control-token-file", o.control_token_file}};
    for (const LineOptions& line : o.lines) {
        inputs.push_back({"the scenario", line.scenario});
        for (const UnitOptions& u : line.units)
            inputs.push_back({"the settings of unit " +
                                  (u.name.empty() ? std::to_string(u.address) : u.name),
                              u.settings});
    }
    const std::optional<std::string> clash = input::clashing_output(
        inputs, {{"--capture", o.capture}, {"--history", o.history}, {"--log", o.log}});
    if (clash) return *clash;
    if (!o.capture.empty()) {
        try {
            check_capture_target(o.capture, o.overwrite);
        } catch (const CaptureError& e) {
            return "--capture: " + std::string(e.what());
        }
    }
    return {};
}

// What the command line asks the run to do; the first error's text, empty
// when all was good.
std::string read_run_args(RunArgs& args, bool port_given, RunOptions& options) {
    int baud = 0;
    std::string error = read_numbers(args, options, baud);
    options.config = args.config;
    std::pair<std::string, std::string> retain;
    try {
        options.lines = lines_asked(args, port_given, baud, options, retain);
    } catch (const ConfigError& e) {
        if (error.empty()) error = e.what();
    }
    for (const auto& plug : args.plugs)
        if (error.empty()) error = plug->take(options);
    if (error.empty() && !retain.second.empty()) {
        std::string why;
        const std::optional<std::int64_t> ms = parse_duration_ms(retain.second, why);
        if (options.history.empty())
            error = retain.first + ": only with --history (or \"history\" in the configuration)";
        else if (ms)
            options.history_retain_ms = *ms;
        else
            error = retain.first + ": \"" + shown(retain.second) + "\" is " + why;
    }
    for (const std::string& text : args.controls) {
        if (!error.empty()) break;
        error = assign_control(options.lines, text);
    }
    if (error.empty()) error = refused_outputs(args, options);
    return error;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
    auto args = std::make_shared<RunArgs>();
    args->options.plugin = default_plugin();
    args->options.sim = default_sim();

    CLI::App* run = app.add_subcommand(
        "run",
        "Poll a unit over a serial line as the controller does: one line per round with the\n"
        "published readings and active alarms, and a summary at the end. Without --port the\n"
        "unit simulator glacio-sim is started on a pseudo-terminal and polled.");
    run->footer(wire::kExitStatusHelp);
    CLI::Option* port = add_line_options(run, *args);
    add_output_options(run, *args);
    for (const auto& plug : args->plugs) plug->declare(*run, args->options);

    // A repeated option takes its last value, so a script can override what
    // an alias or a wrapper set.
    name_values(*run, {{"--plugin", "PATH"},
                       {"--port", "PATH"},
                       {"--baud", "N"},
                       {"--address", "N[,N...]"},
                       {"--rounds", "N"},
                       {"--interval", "MS"},
                       {"--timeout", "MS"},
                       {"--settings", "FILE"},
                       {"--scenario", "FILE"},
                       {"--config", "FILE"},
                       {"--capture", "FILE|FOLDER/"},
                       {"--capture-keep", "N"},
                       {"--log", "FILE"},
                       {"--history", "FILE.db"},
                       {"--history-retain", "DURATION"},
                       {"--listen", "[ADDR:]PORT"},
                       {"--control-token-file", "FILE"},
                       {"--site", "NAME"},
                       {"--fields", "FILE"},
                       {"--control", "[UNIT:]CODE[:VALUE]"},
                       {"--web-config", "FILE"},
                       {"--parity", "none|even|odd"},
                       {"--stop-bits", "1|2"},
                       {"--mqtt", "URL"},
                       {"--mqtt-password-file", "FILE"},
                       {"--mqtt-ca", "FILE"},
                       {"--mqtt-topic", "BASE"},
                       {"--mqtt-backlog", "MINUTES"},
                       {"--mqtt-discovery-prefix", "PREFIX"},
                       {"--modbus", "[ADDR:]PORT"},
                       {"--modbus-max-clients", "N"},
                       {"--modbus-idle-timeout", "SECONDS"}});
    for (const char* name :
         {"--port", "--baud", "--parity", "--stop-bits", "--address", "--rounds", "--interval",
          "--timeout", "--config"})
        run->get_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    run->callback([args, port, &status] {
        if (args->list_controls) {
            std::cout << list_controls();
            status = std::cout.flush() ? 0 : 1;
            return;
        }
        if (args->modbus_map) {
            FieldLabels fields;
            if (!args->options.fields_file.empty()) {
                fields = read_fields_file(args->options.fields_file);
            } else if (!args->config.empty()) {
                ConfigExtras extras;
                read_run_config(args->config, &extras);
                fields = extras.fields;
            }
            status = print_text(modbus::map_csv(modbus::register_map(fields)), "glacio-host run");
            return;
        }
        RunOptions options = args->options;
        std::string error = read_run_args(*args, port->count() != 0, options);
        if (!error.empty()) {
            status = report_user_error(error + " (see glacio-host run --help)", "glacio-host run");
            return;
        }
        status = run::run_session(options, {GLACIO_VERSION, std::move(args->plugs), nullptr});
    });
}

}  // namespace tool
