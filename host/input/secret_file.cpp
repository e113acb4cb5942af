#include "host/input/secret_file.h"

#include "host/common/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace input {

std::string read_secret_file(const std::string& path, const std::string& option) {
    const auto bad = [&](const std::string& why) { return InputError(option + " " + path + ": " + why); };
    // Non-blocking: a FIFO in its place is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if ((error == EACCES || error == EPERM) && ::stat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            const tool::Identity who = tool::this_process();
            throw bad(std::string(std::strerror(error)) + ": it is " + tool::owner_text(st) +
                      " and this run is " + tool::identity_text(who) + "; it must belong to " +
                      who.user + " and be mode 600: chown " + who.user + " " + path +
                      " && chmod 600 " + path);
        }
        throw bad(std::strerror(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw bad(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw bad("not a regular file");
    if ((st.st_mode & 077) != 0)
        throw bad("readable or writable by group or others; chmod 600 it");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw bad("belongs to " + tool::user_name(st.st_uid) +
                  ", neither the user this run runs as (" + tool::user_name(::geteuid()) +
                  ") nor root: chown " + tool::user_name(::geteuid()) + " " + path);
    std::string secret;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw bad(std::strerror(errno));
        if (n == 0) break;
        secret.append(buf, static_cast<std::size_t>(n));
        if (secret.size() > kMaxSecretFile)
            throw bad("larger than " + std::to_string(kMaxSecretFile) + " bytes");
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) throw bad("empty: write it on the first line");
    for (const char c : secret)
        if (c <= 0x20 || c >= 0x7F)
            throw bad("it must be one line of printable ASCII without spaces");
    return secret;
}

}  // namespace input
