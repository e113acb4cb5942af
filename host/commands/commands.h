// The subcommands of glacio-host. Each adds itself to the command line and,
// when chosen, runs and stores its exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace tool {

void add_replay_command(CLI::App& app, int& status);
void add_decode_command(CLI::App& app, int& status);
// `rerun CAPTURE`: a capture of run --capture played through a plugin.
void add_rerun_command(CLI::App& app, int& status);
void add_run_command(CLI::App& app, int& status);
void add_history_command(CLI::App& app, int& status);
void add_plot_command(CLI::App& app, int& status);
// `export CAPTURE -o FILE.pcapng`: a capture as a pcapng file for Wireshark.
void add_export_command(CLI::App& app, int& status);
// `help [SUBCOMMAND]`: the --help text of the program or of a subcommand.
void add_help_command(CLI::App& app, int& status);

// Writes `text` to standard output, checked: 0, or the status of a failed
// write (after its one line on standard error, under `program`'s name).
int print_text(const std::string& text, const std::string& program);
// --help: the help of the subcommand named on the command line, or of the
// program; print_text()'s status.
int print_help(const CLI::App& app, const std::string& program);

// Names what each option of `cmd` takes, as --help shows it ("--rounds N",
// "--config FILE"), by the option's name; CLI11 would say TEXT for all.
void name_values(CLI::App& cmd,
                 std::initializer_list<std::pair<const char*, const char*>> names);

// A parser's message on one line: line breaks and tabs become blanks.
std::string one_line_error(std::string_view text);

}  // namespace tool
