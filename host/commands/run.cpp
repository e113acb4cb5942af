// glacio-host run: the command line of the live poller.
#include "glacio8000/protocol.h"
#include "host/commands/commands.h"
#include "host/options/config.h"
#include "host/http/server.h"
#include "host/commands/run_session.h"
#include "host/common/exit_status.h"
#include "host/wire/hex.h"
#include "host/wire/serial.h"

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
    std::string port, baud, address, rounds, interval, timeout, settings, scenario, config;
    std::vector<std::string> controls;
    bool list_controls = false;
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
    std::string text =
        "Control codes (--control CODE or CODE:VALUE), each read back with the next code up:\n";
    for (const glacio::ControlCode& c : glacio::kControlCodes) {
        text += "  " + std::to_string(c.code) + "  ";
        if (c.action == glacio::ControlAction::ReadStatus) {
            text += "reads the status of the last command sent with code " +
                    std::to_string(c.code - 1) + "\n";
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
    text += "Status read back: -1 pending (sent, no answer yet), 1 ok (carried out), "
            "2 unsupported, 3 failed (refused by the unit or by the device)\n";
    return text;
}

// The line, its units and the pace of the rounds.
CLI::Option* add_line_options(CLI::App* run, RunArgs& args) {
    RunOptions& o = args.options;
    run->add_option("--plugin", o.plugin, "the device plugin to load")->capture_default_str();
    auto* port = run->add_option("--port", args.port,
                                 "serial port of the unit (default: start glacio-sim)");
    run->add_option("--baud", args.baud, "line speed (default: the device's preset, 19200); 8N1");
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
    run->add_option("--scenario", args.scenario, "scenario for the started glacio-sim")
        ->excludes(port);
    run->add_option("--config", args.config,
                    "JSON file of the lines and units to poll (see docs/run.md); in place of\n"
                    "--port, --baud, --address, --settings and --scenario")
        ->excludes(port)
        ->excludes("--baud")
        ->excludes("--address")
        ->excludes("--settings")
        ->excludes("--scenario");
    return port;
}

// Where the run's output goes, the server and the control commands.
CLI::Option* add_output_options(CLI::App* run, RunArgs& args) {
    RunOptions& o = args.options;
    run->add_flag("--json", o.json, "one JSON object per line instead of text");
    run->add_flag("--verbose", o.verbose, "print every frame sent and received on standard error");
    run->add_flag("--quiet", o.quiet, "print only the summary");
    run->add_option("--capture", o.capture,
                    "write every byte sent and received, and each answer's verdict, to this file\n"
                    "as JSON Lines, flushed per round (see docs/capture.md)");
    run->add_option("--log", o.log, "append the output lines to this file too, flushed per round");
    run->add_option("--history", o.history,
                    "keep every round, record, alarm change and control command in this SQLite\n"
                    "database (created when missing, appended to; see docs/history.md)");
    auto* listen_option = run->add_option(
        "--listen", o.listen,
        "serve /metrics (Prometheus), /api/status and a status page over HTTP at\n"
        "[ADDR:]PORT; a bare port listens on 127.0.0.1 (see docs/monitoring.md)");
    run->add_option("--control-token-file", o.control_token_file,
                    "accept control commands at POST /api/control with this bearer token\n"
                    "(a file only its owner can read, of at least 16 bytes)")
        ->needs(listen_option);
    run->add_option("--web-config", o.web_config,
                    "serve HTTPS and ask for a password, as this YAML file says (tls_server_config,\n"
                    "basic_auth_users with bcrypt hashes; see docs/monitoring.md)")
        ->needs(listen_option);
    run->add_option("--control", args.controls,
                    "send a control command after a round and read its status back: 100, 102 or\n"
                    "106:SET-POINT, with UNIT: (address or name) first when several units are\n"
                    "polled; may be given more than once, one per round");
    run->add_flag("--list-controls", args.list_controls,
                  "list the control codes, what each sends and the set-point's range, and exit");
    return listen_option;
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
// throws ConfigError.
std::vector<LineOptions> lines_asked(const RunArgs& args, bool port_given, int baud) {
    if (!args.config.empty()) return read_run_config(args.config);
    LineOptions line;
    if (port_given) line.port = args.port;
    if (baud != 0) line.baud = baud;
    line.scenario = args.scenario;
    for (int a : args.address.empty() ? std::vector<int>{1} : parse_address_list(args.address)) {
        UnitOptions u;
        u.address = a;
        u.settings = args.settings;
        line.units.push_back(u);
    }
    return {line};
}

// What the command line asks the run to do; the first error's text, empty
// when all was good.
std::string read_run_args(const RunArgs& args, bool port_given, bool listen_given,
                          RunOptions& options) {
    int baud = 0;
    std::string error = read_numbers(args, options, baud);
    try {
        options.lines = lines_asked(args, port_given, baud);
    } catch (const ConfigError& e) {
        if (error.empty()) error = e.what();
    }
    for (const std::string& text : args.controls) {
        if (!error.empty()) break;
        error = assign_control(options.lines, text);
    }
    if (error.empty() && listen_given) {
        try {
            parse_listen(options.listen);
        } catch (const HttpError& e) {
            error = e.what();
        }
    }
    return error;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
    auto args = std::make_shared<RunArgs>();
    args->options.plugin = GLACIO_DEFAULT_PLUGIN;
    args->options.sim = GLACIO_DEFAULT_SIM;

    CLI::App* run = app.add_subcommand(
        "run",
        "Poll a unit over a serial line as the controller does: one line per round with the\n"
        "published readings and active alarms, and a summary at the end. Without --port the\n"
        "unit simulator glacio-sim is started on a pseudo-terminal and polled.");
    run->footer(wire::kExitStatusHelp);
    CLI::Option* port = add_line_options(run, *args);
    CLI::Option* listen_option = add_output_options(run, *args);

    // A repeated option takes its last value, so a script can override what
    // an alias or a wrapper set.
    for (const char* name :
         {"--port", "--baud", "--address", "--rounds", "--interval", "--timeout", "--config"})
        run->get_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    run->callback([args, port, listen_option, &status] {
        if (args->list_controls) {
            std::cout << list_controls();
            status = std::cout.flush() ? 0 : 1;
            return;
        }
        RunOptions options = args->options;
        const std::string error =
            read_run_args(*args, port->count() != 0, listen_option->count() != 0, options);
        if (!error.empty()) {
            std::cerr << "glacio-host run: " << error << " (see glacio-host run --help)\n";
            status = 2;
            return;
        }
        status = run_session(options);
    });
}

}  // namespace tool
