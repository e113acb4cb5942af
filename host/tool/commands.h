// The subcommands of glacio-host. Each adds itself to the command line and,
// when chosen, runs and stores its exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>

namespace tool {

void add_replay_command(CLI::App& app, int& status);
void add_decode_command(CLI::App& app, int& status);
void add_run_command(CLI::App& app, int& status);

}  // namespace tool
