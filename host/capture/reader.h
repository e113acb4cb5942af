// Reading a capture (format.h) back, line by line, within bounds; a last
// line that was cut short is skipped and said so.
#pragma once

#include "host/capture/format.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tool {

// Reads a capture. The constructor reads the header; throws CaptureError:
//   "<path>: cannot open: <reason>", "<path>: larger than 1 GiB",
//   "<path>: line N: <what is wrong>" (a line too long, not JSON, a member
//   missing or of the wrong kind, another format version).
class CaptureReader {
public:
    explicit CaptureReader(const std::string& path);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    const CaptureHeader& header() const { return header_; }

    // The next entry; false at the end. A last line with no line feed was
    // cut short by a run that was stopped while writing it: it is skipped,
    // and torn() says so.
    bool next(CaptureEntry& entry);
    bool torn() const { return torn_; }
    // "<path>: line N is cut short (the run was stopped while writing it); ignored"
    std::string torn_note() const;
    const std::string& path() const { return path_; }

private:
    // The first line, into header_.
    void read_header();
    // The next whole line; false at the end.
    bool next_line(std::string& line);
    [[noreturn]] void fail(long line, const std::string& why) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    long number_ = 0;
    std::uint64_t read_ = 0;
    bool torn_ = false;
    CaptureHeader header_;
};

}  // namespace tool
