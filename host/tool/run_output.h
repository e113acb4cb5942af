// Where glacio-host run writes: its own lines on the standard output it was
// given, checked on every write, and the plugin's own standard output (the
// round-end line, the settings trace) on standard error, each line prefixed
// "plugin: " so that it cannot be taken for the tool's.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tool {

// A write that failed. `closed`: the reader went away (EPIPE), which ends
// the run quietly; otherwise what() is one line naming the output and the
// system's text.
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& what, bool closed) : std::runtime_error(what), closed_(closed) {}
    bool closed() const { return closed_; }

private:
    bool closed_;
};

// One line at a time to a stream, each written and flushed at once (or, with
// `per_round`, flushed at flush()); throws OutputError.
class LineOutput {
public:
    LineOutput(std::FILE* out, std::string name, bool per_round = false)
        : out_(out), name_(std::move(name)), per_round_(per_round) {}
    void write(std::string_view line);
    void flush();

private:
    [[noreturn]] void failed(int error);

    std::FILE* out_;
    std::string name_;
    bool per_round_;
};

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
