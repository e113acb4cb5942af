// A glacio-host subcommand run in-process by a fuzz target, as its command
// line would run it.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fuzzing {

// Parses (and so runs) `args` with `app`, what it writes on standard error
// caught in `err`; false when the command line itself was refused.
inline bool run_command(CLI::App& app, std::vector<std::string> args, std::string& err) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    std::ostringstream captured;
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    bool taken = true;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
        taken = false;
    }
    std::cerr.rdbuf(saved);
    err = captured.str();
    return taken;
}

// What the command wrote on standard output, which the target has pointed
// at the file `path` (freopen, "w+").
inline std::string captured_stdout(const std::string& path) {
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empties that file for the next run.
inline void clear_stdout() {
    std::fflush(stdout);
    if (::ftruncate(fileno(stdout), 0) != 0) std::abort();
    std::rewind(stdout);
}

}  // namespace fuzzing
