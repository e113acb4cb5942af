// Reading what a user hands the host tools, within a bound: whole files
// (settings, scenarios, records) and the lines of a script. Nothing here
// reads without limit, so /dev/zero or an endless pipe ends in one line of
// error instead of a program that grows until it is killed.
#pragma once

#include "host/common/user_error.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace input {

// The most any one file or line handed to a tool may hold.
constexpr std::size_t kMaxInputBytes = 1024 * 1024;

// Input that cannot be used; what() is one line, naming the file (and the
// member or line, where there is one) and what was expected.
class InputError : public tool::UserError {
public:
    using tool::UserError::UserError;
};

// "1 MiB", "512 bytes": a limit as messages give it.
std::string size_text(std::size_t bytes);

// The whole content of the regular file at `path`. Throws InputError:
//   "<path>: cannot open: No such file or directory"
//   "<path>: not a regular file"
//   "<path>: larger than 1 MiB"
std::string read_regular_file(const std::string& path, std::size_t limit = kMaxInputBytes);

// Descriptor `fd` read to its end (a pipe, a terminal, a device); `what`
// names it in messages ("standard input"). Throws InputError:
//   "<what>: more than 1 MiB"
//   "<what>: cannot read: <reason>"
std::string read_to_end(int fd, const std::string& what, std::size_t limit = kMaxInputBytes);

// The lines read from a descriptor (a file, a pipe, standard input), each
// without its line feed and a carriage return before it, numbered from 1.
// The descriptor stays open.
class LineReader {
public:
    // `what` names the input in messages ("script x.jsonl").
    LineReader(int fd, std::string what, std::size_t limit = kMaxInputBytes)
        : fd_(fd), what_(std::move(what)), limit_(limit) {}

    // The next line; false at the end of the input. Throws InputError for a
    // line longer than the limit ("longer than 1 MiB"; number() is then its
    // number) and for a read error ("cannot read <what>: <reason>").
    bool next(std::string& line);
    long number() const { return number_; }

private:
    bool fill();  // false at the end of the input

    int fd_;
    std::string what_;
    std::size_t limit_;
    long number_ = 0;
    std::string buffer_;  // read but not yet handed out
    std::size_t start_ = 0;
    bool ended_ = false;
};

}  // namespace input
