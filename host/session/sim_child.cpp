/*
 * Starts the simulator with a pipe on its standard input and another on its standard output, then
 * waits for the one line that names its pseudo-terminal. The input pipe's write end is held for
 * the object's life, and closing it is the first request to end. pid_ is the shared state: it is
 * -1 whenever there is no child left to wait for, and running() and stop() both set it so once the
 * child is reaped.
 */
#include "host/session/sim_child.h"

#include "host/wire/serial.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tool {

namespace {

constexpr int kStartTimeoutMs = 5000;

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    return "stopped";
}

// The first line the child writes, without its line end.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char c;
    for (;;) {
        // Worked out afresh on each pass, so that signals or bytes trickling in cannot stretch the
        // wait beyond the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) throw SimError("glacio-sim did not name its pseudo-terminal in time");
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // The poll before it keeps this read from blocking past the deadline. An end of file here
        // means that no process holds the write end any more.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw SimError("glacio-sim ended before naming its pseudo-terminal");
        if (c == '\n') return line;
        if (line.size() > 4096) throw SimError("glacio-sim wrote something other than a path");
        line.push_back(c);
    }
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> command, const std::string& scenario) {
    if (command.empty()) throw SimError("no simulator to start");
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw SimError(std::string("cannot make a pipe: ") + std::strerror(errno));
    wire::Fd read_end(out[0]);
    wire::Fd write_end(out[1]);
    // Close-on-exec matters most for this pipe: a child that inherited the write end would hold
    // its own standard input open and never see it end. The dup2 copies made below do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw SimError(std::string("cannot make a pipe: ") + std::strerror(errno));
    wire::Fd sim_stdin(in[0]);
    lifeline_ = wire::Fd(in[1]);

    // The simulator ends when its standard input ends: when this process
    // ends, however it ends, it takes the simulator with it.
    std::vector<std::string> args = std::move(command);
    args.insert(args.end(), {"--pty", "--until-eof"});
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    // These pointers lead into the strings of args, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sim_stdin.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not set errno.
    if (rc != 0) {
        pid_ = -1;
        throw SimError("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    // With this copy still open, a child that died early would give no end of file, and read_line
    // would sit out its full 5 seconds.
    write_end.close();
    sim_stdin.close();
    try {
        slave_path_ = read_line(read_end.get(), kStartTimeoutMs);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended and reaped here.
        stop();
        throw;
    }
    if (slave_path_.empty()) {
        stop();
        throw SimError("glacio-sim named no pseudo-terminal");
    }
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::running(std::string& how) {
    if (pid_ < 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // The wait has reaped the child, so its number may go to another process; forgetting it keeps
    // stop() from signalling a stranger. Later calls return false and leave `how` as it was.
    how = r == pid_ ? exit_text(status) : "lost";
    pid_ = -1;
    return false;
}

// Asks the simulator to end, and makes sure it does.
void SimProcess::stop() {
    lifeline_.close();
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 checks 20 ms apart give the child about 2 seconds to end before it is killed
    // outright.
    for (int i = 0; i < 100; ++i) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // An error other than an interrupted call means there is no such child left to wait for,
        // so that counts as ended too.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace tool
