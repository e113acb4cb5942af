// The plugin's own standard output during a replay, taken off descriptor 1
// so that it cannot pass for the trace: whatever the plugin writes (through
// std::cout, stdio or write(2)) lands in an unlinked in-memory file, and the
// trace goes to the original standard output. The file is emptied each time
// it is read, and writes never block on it, however much the plugin writes
// in one call.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

class PluginStdout {
public:
    // Throws std::runtime_error when the output cannot be taken over. With
    // `flush_for_plugin` false, what the plugin leaves in the process's
    // stream buffers stays there: only the lines it flushed itself are read.
    explicit PluginStdout(bool flush_for_plugin = true);
    ~PluginStdout();
    PluginStdout(const PluginStdout&) = delete;
    PluginStdout& operator=(const PluginStdout&) = delete;

    // The original standard output, for the trace.
    std::FILE* trace() const { return trace_; }

    // The lines the plugin has finished since the last call, without their
    // line feeds; with `all`, a last line not yet finished too.
    std::vector<std::string> take_lines(bool all);

private:
    bool flush_for_plugin_;
    int saved_ = -1;    // the original descriptor 1
    int capture_ = -1;  // the in-memory file, also on descriptor 1
    std::FILE* trace_ = nullptr;
    std::string pending_;  // a line begun and not yet finished
};

}  // namespace tool
