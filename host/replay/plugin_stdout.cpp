#include "host/replay/plugin_stdout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tool {

namespace {

[[noreturn]] void failed(const char* what) {
    throw std::runtime_error(std::string("cannot take over the plugin's standard output: ") + what +
                             ": " + std::strerror(errno));
}

// An unlinked file for the capture: in memory where the system has it,
// else in the temporary directory.
int capture_file() {
    const int fd = ::memfd_create("glacio-plugin-stdout", MFD_CLOEXEC);
    if (fd >= 0) return fd;
    std::FILE* f = std::tmpfile();
    if (f == nullptr) failed("no temporary file");
    const int copy = ::fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    std::fclose(f);
    if (copy < 0) failed("no temporary file");
    return copy;
}

}  // namespace

PluginStdout::PluginStdout(bool flush_for_plugin) : flush_for_plugin_(flush_for_plugin) {
    std::cout.flush();
    std::fflush(stdout);
    capture_ = capture_file();
    // Appending: after the file is emptied, writes start again at its start.
    if (::fcntl(capture_, F_SETFL, O_APPEND) != 0) failed("fcntl");
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0) failed("dup");
    const int mine = ::fcntl(saved_, F_DUPFD_CLOEXEC, 3);
    trace_ = mine < 0 ? nullptr : ::fdopen(mine, "w");
    if (trace_ == nullptr) {
        if (mine >= 0) ::close(mine);
        failed("fdopen");
    }
    if (::dup2(capture_, STDOUT_FILENO) < 0) failed("dup2");
}

PluginStdout::~PluginStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (trace_ != nullptr) std::fclose(trace_);
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    if (capture_ >= 0) ::close(capture_);
}

std::vector<std::string> PluginStdout::take_lines(bool all) {
    // What the plugin left in the stream buffers of this process.
    if (flush_for_plugin_) {
        std::cout.flush();
        std::fflush(stdout);
    }
    struct stat st {};
    if (::fstat(capture_, &st) == 0 && st.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        const std::size_t start = pending_.size();
        pending_.resize(start + size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n =
                ::pread(capture_, &pending_[start + got], size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        pending_.resize(start + got);
        if (::ftruncate(capture_, 0) != 0) pending_.resize(start);
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(pending_.substr(from, nl - from));
    pending_.erase(0, from);
    if (all && !pending_.empty()) {
        lines.push_back(pending_);
        pending_.clear();
    }
    return lines;
}

}  // namespace tool
