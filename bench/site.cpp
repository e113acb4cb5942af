// glacio-site: a site of many lines with many units each, polled by one
// glacio-host run, every line a glacio-sim on a pseudo-terminal that takes
// each byte's time at the line speed. Reports, per line, the rounds
// completed per second against what the line time of their bytes allows,
// and glacio-host's CPU time per unit-round.
//
//   glacio-site [--lines 8] [--units 8] [--rounds 10] [--baud 19200]
#include "glacio8000/protocol.h"
#include "host/sim/scenario.h"
#include "host/session/sim_child.h"
#include "host/wire/framing.h"

#include <CLI/CLI.hpp>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Bytes on the line for one unit's round: five requests without data and
// the simulator's five answers.
std::size_t round_bytes() {
    const sim::Scenario unit = sim::default_scenario();
    std::size_t bytes = 0;
    // Each answer stands for one exchange, so an empty request frame is added beside it.
    for (const sim::PollAnswer& a : unit.answers)
        bytes += wire::encoded_size(0) + wire::encoded_size(a.data.size());
    return bytes;
}

}  // namespace

// Starts one simulator per line, writes a configuration that names their pseudo-terminals, runs
// glacio-host on it to the end, and then works out the rates from the summaries it wrote. The
// simulators come first because the configuration needs their paths.
int main(int argc, char** argv) {
    CLI::App app{"glacio-site: many lines of many simulated units polled by one glacio-host run"};
    unsigned lines = 8, units = 8, rounds = 10;
    int baud = 19200;
    app.add_option("--lines", lines, "lines, each a simulator")->check(CLI::Range(1u, 32u));
    app.add_option("--units", units, "units on each line")->check(CLI::Range(1u, 32u));
    app.add_option("--rounds", rounds, "rounds of each unit")->check(CLI::Range(1u, 10000u));
    app.add_option("--baud", baud, "line speed");
    CLI11_PARSE(app, argc, argv);

    // Three units give "1,2,3". Every line uses the same addresses, which cannot clash because
    // each line has its own simulator.
    std::string addresses;
    for (unsigned a = 1; a <= units; ++a) addresses += (a == 1 ? "" : ",") + std::to_string(a);
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir_pattern[] = "/tmp/glacio-site-XXXXXX";
    if (::mkdtemp(dir_pattern) == nullptr) return 1;
    const std::string dir = dir_pattern;
    const std::string scenario = dir + "/scenario.json";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // simulator is given its name.
    std::ofstream(scenario) << "{\"unit\": {\"baud\": " << baud << "}}";

    std::vector<std::unique_ptr<tool::SimProcess>> sims;
    Json::Value config;
    for (unsigned l = 0; l < lines; ++l) {
        sims.push_back(std::make_unique<tool::SimProcess>(
            std::vector<std::string>{GLACIO_SIM, "--address", addresses}, scenario));
        Json::Value line;
        line["port"] = sims.back()->slave_path();
        line["baud"] = baud;
        for (unsigned a = 1; a <= units; ++a) {
            Json::Value u;
            u["address"] = a;
            u["name"] = "l" + std::to_string(l + 1) + "u" + std::to_string(a);
            line["units"].append(u);
        }
        config["lines"].append(line);
    }
    const std::string config_file = dir + "/site.json";
    std::ofstream(config_file) << Json::writeString(Json::StreamWriterBuilder(), config);

    std::vector<std::string> args = {GLACIO_HOST,   "run",       "--json", "--quiet",
                                     "--config",    config_file, "--rounds", std::to_string(rounds),
                                     "--interval", "0",          "--timeout", "500"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv_run;
    for (std::string& a : args) argv_run.push_back(a.data());
    argv_run.push_back(nullptr);
    const std::string out_file = dir + "/out.jsonl";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file so that the child cannot block on a full pipe while this program only
    // waits for it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The clock starts before the spawn, so the wall time includes glacio-host's start and exit,
    // and short runs show a lower rate for it.
    const auto start = std::chrono::steady_clock::now();
    // posix_spawn does not search PATH, so GLACIO_HOST has to be a usable path.
    if (posix_spawn(&pid, argv_run[0], &actions, nullptr, argv_run.data(), environ) != 0) {
        std::cerr << "glacio-site: cannot start " << args[0] << '\n';
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // wait4 gives the usage of this one child, which keeps the simulators' CPU time out of the
    // figure.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The simulators are let go only after glacio-host has ended and the wall time is taken, so
    // their shutdown is not measured.
    sims.clear();

    // A run of one unit prints its total alone, with no summary by unit.
    std::map<std::string, Json::Value> per_unit;
    std::ifstream in(out_file);
    for (std::string text; std::getline(in, text);) {
        Json::Value v;
        std::istringstream s(text);
        std::string errors;
        // Lines that do not parse or carry no summary are passed over.
        if (!Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errors) ||
            !v.isMember("summary"))
            continue;
        if (v["summary"].isMember("unit"))
            per_unit[v["summary"]["unit"].asString()] = v["summary"];
        else if (lines * units == 1)
            per_unit["l1u1"] = v["summary"];
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Ten bits per character: 192 bytes at 19200 baud take 0.1 s.
    const double line_s_per_round = static_cast<double>(round_bytes()) * 10.0 / baud;
    // The exit status reads -1 when the child did not exit by itself, for instance when a signal
    // ended it.
    std::printf("%u lines x %u units, %u rounds each, %d baud; %zu bytes a round, %.1f ms of line "
                "time; exit status %d\n",
                lines, units, rounds, baud, round_bytes(), line_s_per_round * 1000,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    unsigned total = 0;
    for (unsigned l = 1; l <= lines; ++l) {
        unsigned published = 0;
        // A unit without a summary gets a null value from the map, which reads as 0 published
        // rounds, so it lowers the line's rate instead of stopping the report.
        for (unsigned a = 1; a <= units; ++a)
            published += per_unit["l" + std::to_string(l) + "u" + std::to_string(a)]["published"].asUInt();
        total += published;
        const double rate = published / wall;
        // The bound is for the whole line, whose units share it: at 0.1 s a round it is 10 rounds
        // per second, whether one unit or eight are polled.
        const double bound = 1.0 / line_s_per_round;
        std::printf("line %u: %u rounds in %.2f s, %.2f rounds/s, line time allows %.2f: %.1f %%\n",
                    l, published, wall, rate, bound, 100.0 * rate / bound);
    }
    std::printf("glacio-host CPU %.3f s (user+system), %.1f us per unit-round\n", cpu,
                total == 0 ? 0.0 : cpu * 1e6 / total);
    // rmdir removes only an empty directory, so the three files go first.
    std::remove(out_file.c_str());
    std::remove(config_file.c_str());
    std::remove(scenario.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
