// glacio-sim: a Glacio8000 unit on a serial line, for a bench with nothing
// attached. Answers the poll and control requests in the host's wire framing
// from a JSON scenario, with the scenario's faults.
#include "host/capture/player.h"
#include "host/common/exit_status.h"
#include "host/common/installed_docs.h"
#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/common/user_error.h"
#include "host/input/address_list.h"
#include "host/sim/scenario.h"
#include "host/sim/site.h"
#include "host/sim/unit.h"
#include "host/wire/framing.h"
#include "host/wire/serial.h"
#include "host/wire/tcp_line.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Sleeps in small steps so that a stop request is not held up by a long
// fault delay. False when asked to stop.
bool pause_ms(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(20)));
    }
    return false;
}

// The time the line needs for n bytes at `baud` (10 bits a byte), at least
// enough for the writer not to give up on a slow line.
int write_timeout_ms(std::size_t n, int baud) {
    return 1000 + static_cast<int>(n * 10 * 1000 / static_cast<std::size_t>(baud));
}

// A pseudo-terminal passes bytes at once; a unit on a real line takes 10 bit
// times a byte. The simulator keeps that pace so round times look like the
// bench's.
void line_time(std::size_t n, int baud) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<long long>(n) * 10 * 1000000 / baud));
}

// `heard`: the request's size on the line, whose time a paced line takes
// before the answer can begin.
bool send_reply(int fd, const sim::Reply& r, int baud, bool pace, std::size_t heard) {
    if (r.delay_ms > 0 && !pause_ms(r.delay_ms)) return true;
    if (pace && r.byte_gap_ms <= 0) line_time(heard + r.bytes.size(), baud);
    if (r.byte_gap_ms <= 0)
        return wire::write_all(fd, r.bytes.data(), r.bytes.size(),
                               write_timeout_ms(r.bytes.size(), baud));
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        if (i > 0 && !pause_ms(r.byte_gap_ms)) return true;
        if (!wire::write_all(fd, &r.bytes[i], 1, write_timeout_ms(1, baud))) return false;
    }
    return true;
}

// True once standard input has reached its end (or failed).
bool input_ended() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[64];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

// Reads the line until asked to stop (or, with `until_eof`, until standard
// input ends) and hands each good frame to `on_frame`. 0, or the status of
// a line that failed.
// `client`: the line is a TCP client, whose going away ends its service
// without a word.
template <typename OnFrame>
int serve_frames(int fd, bool until_eof, OnFrame&& on_frame, bool client = false) {
    wire::Decoder decoder;
    std::uint8_t buf[512];
    while (!g_stop) {
        if (until_eof && input_ended()) break;
        const wire::ReadResult r = wire::read_some(fd, buf, sizeof buf, 200);
        if (r.status == wire::ReadStatus::Timeout) continue;
        if (r.status == wire::ReadStatus::Closed) {
            if (g_stop || client) break;
            std::cerr << "glacio-sim: the line closed\n";
            return wire::kExitNoData;
        }
        for (std::size_t i = 0; i < r.count && !g_stop; ++i)
            if (decoder.push(buf[i]) == wire::Outcome::Frame) on_frame(decoder.frame());
    }
    return 0;
}

// `pace`: the line passes bytes at once (a pseudo-terminal), so the
// simulator takes the line's time itself, the request's and the answer's.
// Each frame goes to the unit it is addressed to; the others stay silent.
int serve(int fd, std::vector<sim::Unit>& units, bool pace, bool verbose, bool until_eof,
          bool client = false) {
    const int baud = units.front().scenario().baud;
    return serve_frames(fd, until_eof, [&](const wire::Frame& frame) {
        for (sim::Unit& unit : units) {
            if (unit.scenario().address != frame.header.address) continue;
            const sim::Reply reply = unit.respond(frame);
            if (verbose && !reply.note.empty()) std::cerr << "glacio-sim: " << reply.note << '\n';
            if (reply.send &&
                !send_reply(fd, reply, baud, pace, wire::encoded_size(frame.length)) && verbose)
                std::cerr << "glacio-sim: answer not written\n";
        }
    }, client);
}

int print(const std::string& text);

// --listen-tcp: one TCP client at a time, as a device server in front of a
// unit serves one, each until it goes away; the bytes are the line's.
int serve_tcp(const std::string& where, std::vector<sim::Unit>& units, bool verbose,
              bool until_eof) {
    std::string bound;
    wire::Fd listener;
    try {
        listener = wire::listen_tcp(where, bound);
    } catch (const wire::SerialError& e) {
        std::cerr << "glacio-sim: " << e.what() << '\n';
        return wire::kExitUsage;
    }
    if (const int status = print(bound + "\n"); status != 0) return status;
    while (!g_stop && !(until_eof && input_ended())) {
        const wire::Fd client = wire::accept_client(listener.get(), 200);
        if (!client) continue;
        if (verbose) std::cerr << "glacio-sim: client connected\n";
        serve(client.get(), units, true, verbose, until_eof, true);
        if (verbose) std::cerr << "glacio-sim: client gone\n";
    }
    return 0;
}

// Plays a capture: each good frame is a request, answered with what the
// captured unit answered to the same bytes, chunk by chunk at the captured
// delays from the request (at once with `no_delay`).
int serve_capture(int fd, tool::CapturePlayer& player, bool no_delay, bool verbose,
                  bool until_eof) {
    const int baud = player.baud();
    return serve_frames(fd, until_eof, [&](const wire::Frame& frame) {
        const auto heard = std::chrono::steady_clock::now();
        const std::vector<tool::PlayedChunk>* answer = player.answer(frame);
        if (answer == nullptr) {
            if (verbose) std::cerr << "glacio-sim: no answer in the capture, silent\n";
            return;
        }
        for (const tool::PlayedChunk& c : *answer) {
            if (!no_delay) {
                const auto due = heard + std::chrono::microseconds(c.delay_us);
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now());
                if (wait.count() > 0 && !pause_ms(static_cast<int>(wait.count()))) return;
            }
            if (!wire::write_all(fd, c.bytes.data(), c.bytes.size(),
                                 write_timeout_ms(c.bytes.size(), baud)) &&
                verbose)
                std::cerr << "glacio-sim: answer not written\n";
        }
    });
}

// Writes `text` to standard output, checked: 0, or the status of a failed write.
int print(const std::string& text) {
    try {
        tool::LineOutput out(stdout, "standard output");
        out.write_text(text);
        out.flush();
        return 0;
    } catch (const tool::OutputError& e) {
        return tool::output_failure(e, "glacio-sim");
    }
}

// glacio-sim --capture: the capture's unit on the port or a new pseudo-terminal.
int play_capture(const std::string& file, const std::string& port, bool no_delay, bool verbose,
                 bool until_eof) {
    std::unique_ptr<tool::CapturePlayer> player;
    try {
        std::string torn;
        player = std::make_unique<tool::CapturePlayer>(file, torn);
        if (!torn.empty()) std::cerr << "glacio-sim: " << torn << '\n';
    } catch (const tool::CaptureError& e) {
        std::cerr << "glacio-sim: " << e.what() << '\n';
        return wire::kExitUsage;
    }
    install_signals();
    const auto served = [&](int fd) {
        const int status = serve_capture(fd, *player, no_delay, verbose, until_eof);
        std::cerr << "glacio-sim: " << player->unanswered()
                  << (player->unanswered() == 1 ? " request" : " requests")
                  << " with no answer in the capture, left silent\n";
        return status;
    };
    wire::ExclusiveLine line;
    if (!port.empty()) {
        try {
            line = wire::ExclusiveLine(port, player->baud());
        } catch (const wire::SerialError& e) {
            std::cerr << "glacio-sim: " << e.what() << '\n';
            return wire::kExitUsage;
        }
        return served(line.get());
    }
    try {
        wire::PtyPair pair = wire::open_pty(player->baud());
        if (const int status = print(pair.slave_path + "\n"); status != 0) return status;
        return served(pair.master.get());
    } catch (const wire::SerialError& e) {
        std::cerr << "glacio-sim: " << e.what() << '\n';
        return wire::kExitNoData;
    }
}

// What the command line asks for.
struct SimArgs {
    std::string port;
    std::string listen_tcp;
    std::string scenario_file;
    std::string address_text;
    int baud = 0;  // 0: the scenario's
    bool pty = false;
    bool verbose = false;
    bool until_eof = false;
    std::string capture_file;
    bool no_delay = false;
};

void add_options(CLI::App& app, SimArgs& a) {
    auto* port_opt = app.add_option("--port", a.port, "serve the unit on this serial port");
    auto* pty_opt = app.add_flag(
        "--pty", a.pty, "serve on a new pseudo-terminal and print its slave path (the default)");
    port_opt->excludes(pty_opt);
    auto* tcp_opt = app.add_option(
        "--listen-tcp", a.listen_tcp,
        "serve the unit to TCP clients at ADDRESS:PORT (127.0.0.1:4001; port 0 for any\n"
        "free one), one at a time, as a serial device server would; prints where it listens");
    tcp_opt->excludes(port_opt)->excludes(pty_opt);
    const std::string scenario_format = "man glacio-sim, and " + tool::guide("wire.md");
    app.add_option("--scenario", a.scenario_file,
                   "JSON scenario: readings, alarms, control answers and faults (its format:\n" +
                       scenario_format + ")");
    app.add_option("--address", a.address_text,
                   "the unit addresses served, 1 to 254 (1,2,5: several units on the one line,\n"
                   "each with the scenario's member under \"units\" for its address, if any);\n"
                   "default: the scenario's address");
    app.add_option("--baud", a.baud,
                   "line speed, in place of the scenario's unit.baud (default 19200); 8N1")
        ->type_name("N")
        ->check([](const std::string& text) {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(text.c_str(), &end, 10);
            const bool whole = !text.empty() && text[0] != ' ' && errno == 0 && *end == '\0';
            return whole && v > 0 && v <= 4000000 && wire::is_supported_baud(static_cast<int>(v))
                       ? std::string()
                       : "\"" + text + "\" is not a line speed the serial line can set";
        });
    auto* capture_opt = app.add_option(
        "--capture", a.capture_file,
        "play a capture of glacio-host run --capture: each request gets the captured unit's\n"
        "answer to the same bytes, in capture order, with the captured delays; a request it\n"
        "holds no answer for is left silent, and their count is printed on standard error\n"
        "at the end");
    capture_opt->excludes("--scenario")->excludes("--address")->excludes("--listen-tcp");
    app.add_flag("--no-delay", a.no_delay, "with --capture: answer at once")->needs(capture_opt);
    app.add_flag("--verbose", a.verbose, "log every request and what was answered on standard error");
    for (const auto& [option, value] : {std::pair<const char*, const char*>{"--port", "PATH"},
                                        {"--scenario", "FILE"},
                                        {"--address", "N[,N...]"},
                                        {"--capture", "FILE"},
                                        {"--listen-tcp", "ADDR:PORT"}})
        app.get_option(option)->type_name(value);
    app.footer(wire::kExitStatusSimHelp);
    app.add_flag(
        "--until-eof", a.until_eof,
        "end when standard input reaches its end (for a program that starts the simulator)");
}

// The units the scenario and the addresses give; throws input::InputError.
std::vector<sim::Unit> units_of(const SimArgs& a) {
    std::vector<sim::Unit> units;
    const std::vector<int> addresses =
        a.address_text.empty() ? std::vector<int>{}
                               : input::parse_address_list(a.address_text, "--address");
    std::vector<sim::Scenario> scenarios;
    if (a.scenario_file.empty()) {
        for (int address : addresses.empty() ? std::vector<int>{1} : addresses) {
            scenarios.push_back(sim::default_scenario());
            scenarios.back().address = static_cast<std::uint8_t>(address);
        }
    } else {
        scenarios = sim::load_site_file(a.scenario_file, addresses);
    }
    for (sim::Scenario& s : scenarios) {
        if (a.baud != 0) s.baud = a.baud;
        units.emplace_back(std::move(s));
    }
    return units;
}

// glacio-sim with a scenario: its units on the port or a new pseudo-terminal.
int serve_units(const SimArgs& a) {
    std::vector<sim::Unit> units;
    try {
        units = units_of(a);
    } catch (const input::InputError& e) {
        std::cerr << "glacio-sim: " << e.what() << '\n';
        return wire::kExitUsage;
    }
    install_signals();
    if (!a.listen_tcp.empty()) return serve_tcp(a.listen_tcp, units, a.verbose, a.until_eof);
    const int baud = units.front().scenario().baud;
    wire::ExclusiveLine line;
    if (!a.port.empty()) {
        try {
            line = wire::ExclusiveLine(a.port, baud);
        } catch (const wire::SerialError& e) {
            std::cerr << "glacio-sim: " << e.what() << '\n';
            return wire::kExitUsage;
        }
        return serve(line.get(), units, false, a.verbose, a.until_eof);
    }
    try {
        wire::PtyPair pair = wire::open_pty(baud);
        if (const int status = print(pair.slave_path + "\n"); status != 0) return status;
        return serve(pair.master.get(), units, true, a.verbose, a.until_eof);
    } catch (const wire::SerialError& e) {
        std::cerr << "glacio-sim: " << e.what() << '\n';
        return wire::kExitNoData;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tool::open_standard_descriptors();
    tool::ignore_file_size_limit();
    CLI::App app{"glacio-sim: a simulated Glacio8000 unit on a serial line or a pseudo-terminal",
                 "glacio-sim"};
    app.set_version_flag("--version", std::string("glacio-sim ") + GLACIO_VERSION);
    app.failure_message([](const CLI::App* parsed, const CLI::Error& e) {
        std::string line;
        for (char c : std::string(e.what())) line.push_back(c == '\n' ? ' ' : c);
        const std::string typo = tool::unknown_option(
            parsed->remaining(), tool::long_option_names(*parsed), "glacio-sim");
        return "glacio-sim: " + (typo.empty() ? line : typo) + " (see glacio-sim --help)\n";
    });
    SimArgs args;
    add_options(app, args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return print(app.help());
    } catch (const CLI::CallForVersion& e) {
        return print(std::string(e.what()) + "\n");
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        if (!args.capture_file.empty())
            return play_capture(args.capture_file, args.port, args.no_delay, args.verbose,
                                args.until_eof);
        return serve_units(args);
    } catch (const std::exception& e) {
        return tool::report_internal_failure(e, "glacio-sim");
    }
}
