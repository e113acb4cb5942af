// Where glacio-host run writes: its own lines on the standard output it was
// given, checked on every write, and the plugin's own standard output (the
// round-end line, the settings trace) on standard error, each line prefixed
// "plugin: " so that it cannot be taken for the tool's.
#pragma once

#include "host/common/std_streams.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tool {

class PluginOutput {
public:
    // Moves descriptor 1 to a pipe read by a thread of its own; the tool's
    // lines go to out(), the original standard output.
    PluginOutput();
    ~PluginOutput();
    PluginOutput(const PluginOutput&) = delete;
    PluginOutput& operator=(const PluginOutput&) = delete;

    std::FILE* out() const { return out_; }

private:
    void forward(int from);

    int saved_ = -1;
    std::FILE* out_ = stdout;
    std::thread reader_;
};

}  // namespace tool
