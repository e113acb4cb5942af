#include "host/print/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace tool {

namespace {

// The longest plugin line passed on whole; a longer one is cut into pieces.
constexpr std::size_t kMaxPluginLine = 4096;

void write_stderr(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // nowhere left to say anything
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace

PluginOutput::PluginOutput(bool every_line) : lines_(every_line) {
    std::cout.flush();
    std::fflush(stdout);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;  // the plugin's lines stay on standard output
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int mine = saved_ < 0 ? -1 : ::fcntl(saved_, F_DUPFD_CLOEXEC, 3);
    std::FILE* out = mine < 0 ? nullptr : ::fdopen(mine, "w");
    if (out == nullptr) {
        if (mine >= 0) ::close(mine);
        if (saved_ >= 0) ::close(saved_);
        saved_ = -1;
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    out_ = out;
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    reader_ = std::thread([this, from = p[0]] { forward(from); });
}

// Copies the plugin's lines to standard error, "plugin: " before each,
// until the write end is gone.
void PluginOutput::forward(int from) {
    std::string line;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') line.push_back(buf[i]);
            if (buf[i] == '\n' || line.size() >= kMaxPluginLine) {
                write_stderr(lines_.take(line));
                line.clear();
            }
        }
    }
    if (!line.empty()) write_stderr(lines_.take(line));
    write_stderr(lines_.end());
    ::close(from);
}

std::string RepeatedLines::take(const std::string& line) {
    if (!every_line_ && any_ && line == last_) {
        ++repeats_;
        return {};
    }
    std::string text = end() + "plugin: " + line + "\n";
    last_ = line;
    any_ = true;
    return text;
}

std::string RepeatedLines::end() {
    if (repeats_ == 0) return {};
    const std::string text = "glacio-host run: the plugin printed \"" + last_ + "\" " +
                             std::to_string(repeats_) +
                             (repeats_ == 1 ? " more time\n" : " more times\n");
    repeats_ = 0;
    return text;
}

PluginOutput::~PluginOutput() {
    std::cout.flush();
    std::fflush(stdout);
    if (out_ == stdout) return;
    std::fclose(out_);
    // Putting the original back closes the pipe's last write end, which
    // ends the reader.
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (reader_.joinable()) reader_.join();
}

}  // namespace tool
