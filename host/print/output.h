// Where glacio-host run writes: its own lines on the standard output it was
// given, checked on every write, and the plugin's own standard output (the
// round-end line, the settings trace) on standard error, each line prefixed
// "plugin: " so that it cannot be taken for the tool's.
//
// A plugin line that repeats unchanged (the round-end line of every round)
// is shown once and then counted: when another line comes, and at the end,
//   glacio-host run: the plugin printed "rvSize is 0" 86399 more times
// says how often the last one repeated. `every_line` shows every one.
#pragma once

#include "host/common/std_streams.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tool {

// The plugin's lines as they are shown: each line taken gives the text to
// write for it (empty while it repeats the last one shown, the count of the
// repeats before a new one), and end() the count that is left.
class RepeatedLines {
public:
    explicit RepeatedLines(bool every_line) : every_line_(every_line) {}
    std::string take(const std::string& line);
    std::string end();

private:
    bool every_line_;
    std::string last_;
    bool any_ = false;
    unsigned long long repeats_ = 0;
};

class PluginOutput {
public:
    // Moves descriptor 1 to a pipe read by a thread of its own; the tool's
    // lines go to out(), the original standard output.
    explicit PluginOutput(bool every_line = true);
    ~PluginOutput();
    PluginOutput(const PluginOutput&) = delete;
    PluginOutput& operator=(const PluginOutput&) = delete;

    std::FILE* out() const { return out_; }

private:
    void forward(int from);

    RepeatedLines lines_;
    int saved_ = -1;
    std::FILE* out_ = stdout;
    std::thread reader_;
};

}  // namespace tool
