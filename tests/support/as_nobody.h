// What a function says when the process runs as an unprivileged user: a
// forked child drops to uid and gid 65534 and hands back the function's
// text. A test run as root sees the refusals a service's user would.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_support {

// Whether the test can drop to another user: it runs as root.
inline bool can_drop_privileges() { return ::geteuid() == 0; }

// `say` run in a child as uid and gid 65534 with no supplementary groups;
// "child failed" when the child could not drop or report.
inline std::string as_nobody(const std::function<std::string()>& say) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "child failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string text = "child failed";
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            text = say();
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace test_support
