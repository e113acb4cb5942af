// The standard streams of glacio-host and glacio-sim: descriptors 0 to 2
// made safe at start, and output whose every write is checked.
//
// A write that fails ends the program: quietly with status 141 when the
// reader went away (as a shell reports a process killed by SIGPIPE), and
// otherwise with one line naming the output and the system's reason, e.g.
//   glacio-host decode: standard output: No space left on device
// and status 1: the output could not be written, which is not a wrong
// argument.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the program opens later (a serial line, a pipe) takes the place of
// standard output. First thing in main().
void open_standard_descriptors();

// Makes a reader that went away show as a failed write (EPIPE) instead of
// killing the program, so that it ends through OutputError.
void ignore_broken_pipes();

// Makes a file that reached its size limit (ulimit -f) refuse the write
// with EFBIG instead of killing the program by SIGXFSZ, so that it ends as
// for a full disk.
void ignore_file_size_limit();

// A write that failed. `closed`: the reader went away (EPIPE); otherwise
// what() is one line naming the output and the system's text.
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& what, bool closed) : std::runtime_error(what), closed_(closed) {}
    bool closed() const { return closed_; }

private:
    bool closed_;
};

// Throws the OutputError for a failed write of `name` ("standard output").
[[noreturn]] void output_failed(const std::string& name, int error);

// One line at a time to a stream, each written and flushed at once (or, with
// `per_round`, flushed at flush()); throws OutputError.
class LineOutput {
public:
    LineOutput(std::FILE* out, std::string name, bool per_round = false)
        : out_(out), name_(std::move(name)), per_round_(per_round) {}
    // `line` without its line feed.
    void write(std::string_view line);
    // Text as it is, flushed with the next flush().
    void write_text(std::string_view text);
    void flush();
    // Writes to `out` from now on (a log file opened anew); the stream
    // written so far is the caller's to close.
    void switch_to(std::FILE* out) { out_ = out; }

private:
    std::FILE* out_;
    std::string name_;
    bool per_round_;
};

// The exit status for a failed output, after the one line on standard error
// (none for a reader that went away). `program`: "glacio-host decode".
int output_failure(const OutputError& e, const std::string& program);

// "glacio-host run: LINE" on standard error in one write, whole whatever the
// threads beside it write: for what the run's servers and clients say of
// themselves (connections, brokers, the SNMP master).
void run_note(const std::string& line);

// Flushes what is left on standard output (help texts, the last lines) and
// reports a failed write as output_failure() does: `status` when all was
// written, else the failure's status.
int finish_standard_output(int status, const std::string& program);

}  // namespace tool
