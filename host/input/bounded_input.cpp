/*
 * Reads descriptors without ever holding much more than the caller's limit. Whole files and
 * streams both go through read_all(), which stops one byte past the limit to tell "full" from "too
 * much". LineReader instead keeps a buffer between calls: next() cuts lines from it and calls
 * fill() when no line feed is left in it.
 */
#include "host/input/bounded_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace input {

namespace {

// Sole owner of a descriptor, closed on return and on throw; copying is deleted because two owners
// would close it twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Appends what `fd` holds up to its end to `out`; false when more than
// `limit` bytes would be needed (`out` then holds limit + 1 bytes).
bool read_all(int fd, std::string& out, std::size_t limit, const std::string& what) {
    char buf[65536];
    while (out.size() <= limit) {
        // Asks for at most one byte too many. With limit 10 and 8 bytes held, `want` is 3:
        // reaching 11 ends the loop with false, while staying at 10 leads to a read of 0 and true.
        const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputError(what + ": cannot read: " + std::strerror(errno));
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes != 0 && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string read_regular_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
    // refused below like any other file that is not a regular one.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw InputError(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw InputError(path + ": not a regular file");
    // Refuses a large file before anything is reserved or read.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit)
        throw InputError(path + ": larger than " + size_text(limit));
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    // The file may grow while it is read.
    if (!read_all(fd.get(), content, limit, path))
        throw InputError(path + ": larger than " + size_text(limit));
    return content;
}

std::string read_to_end(int fd, const std::string& what, std::size_t limit) {
    std::string content;
    if (!read_all(fd, content, limit, what))
        throw InputError(what + ": more than " + size_text(limit));
    return content;
}

bool LineReader::fill() {
    if (ended_) return false;
    // Drops the lines already handed out once per read, not once per line, which would move the
    // rest of the buffer each time.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputError("cannot read " + what_ + ": " + std::strerror(errno));
        }
        if (n == 0) {
            // Remembered so that a terminal is not read again after its end.
            ended_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

bool LineReader::next(std::string& line) {
    std::size_t scanned = 0;  // bytes of the line already searched for its end
    for (;;) {
        // `scanned` counts from start_, so it still holds after fill() has moved the line to the
        // front.
        const std::size_t end = buffer_.find('\n', start_ + scanned);
        if (end != std::string::npos || ended_) {
            const std::size_t stop = end == std::string::npos ? buffer_.size() : end;
            // "a\nb" yields a last line "b", but "a\n" yields no empty line after "a".
            if (stop == start_ && end == std::string::npos) return false;
            // Counted before the length test, so number() names the line that is too long.
            ++number_;
            if (stop - start_ > limit_) throw InputError("longer than " + size_text(limit_));
            line.assign(buffer_, start_, stop - start_);
            start_ = end == std::string::npos ? buffer_.size() : end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        scanned = buffer_.size() - start_;
        if (scanned > limit_) {
            ++number_;
            throw InputError("longer than " + size_text(limit_));
        }
        // The result can be ignored: at the end ended_ is set, and the next pass hands out what is
        // left.
        fill();
    }
}

}  // namespace input
