#include "host/common/std_streams.h"

#include "host/common/exit_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace tool {

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself: the ones below it are open.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

void output_failed(const std::string& name, int error) {
    if (error == EPIPE) throw OutputError(name + ": closed by its reader", true);
    throw OutputError(name + ": " + std::strerror(error), false);
}

void LineOutput::write(std::string_view line) {
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() ||
        std::fputc('\n', out_) == EOF)
        output_failed(name_, errno != 0 ? errno : EIO);
    if (!per_round_) flush();
}

void LineOutput::write_text(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size())
        output_failed(name_, errno != 0 ? errno : EIO);
}

void LineOutput::flush() {
    errno = 0;
    if (std::fflush(out_) != 0) output_failed(name_, errno != 0 ? errno : EIO);
}

namespace {

// A failed output has been reported; the program is ending with its status.
bool g_output_failed = false;

}  // namespace

int output_failure(const OutputError& e, const std::string& program) {
    g_output_failed = true;
    if (e.closed()) return wire::kExitClosedOutput;
    // One write, so that no other thread's line (the plugin's) lands in it.
    std::cerr << program + ": " + e.what() + "\n" << std::flush;
    // 1 as for a run that could not deliver what it was for.
    return wire::kExitNoData;
}

int finish_standard_output(int status, const std::string& program) {
    if (g_output_failed) return status;
    // An error of an earlier write stays flagged on the stream.
    errno = 0;
    std::cout.flush();
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed) return status;
    try {
        output_failed("standard output", errno != 0 ? errno : EIO);
    } catch (const OutputError& e) {
        return output_failure(e, program);
    }
}

void run_note(const std::string& line) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    const std::string text = "glacio-host run: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tool
