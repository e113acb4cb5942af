// Sends standard output to /dev/null for as long as the object lives.
//
// The plugin writes its diagnostic lines ("rvSize is N" every round, the
// settings trace) to standard output. A program that measures or soaks the
// plugin keeps them out of its own report this way; they are still written,
// so their cost is still measured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace proving {

class QuietStdout {
public:
    QuietStdout() {
        flush();
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStdout() {
        flush();
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    static void flush() {
        std::cout.flush();
        std::fflush(stdout);
    }
    int saved_ = -1;
};

}  // namespace proving
