// How the end-to-end tests run glacio-host and glacio-sim: as a user does,
// to their end or in the background, with what they wrote collected.
#pragma once

#include "launch.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

constexpr int kProgramTimeoutMs = 20000;

// glacio-host or glacio-sim with these arguments.
inline std::vector<std::string> host_with(std::initializer_list<std::string> args) {
    std::vector<std::string> cmd GLACIO_HOST_COMMAND;
    cmd.insert(cmd.end(), args);
    return cmd;
}
inline std::vector<std::string> sim_with(std::initializer_list<std::string> args) {
    std::vector<std::string> cmd GLACIO_SIM_COMMAND;
    cmd.insert(cmd.end(), args);
    return cmd;
}

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// A wait status as a shell gives it: the exit status, or 128 + the signal.
inline int status_of(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Starts `args` with standard input on /dev/null and the file actions
// `setup` adds; the pid, or -1.
template <typename Setup>
pid_t spawn(std::vector<std::string> args, Setup&& setup) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    setup(actions);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end (killing it after the time limit) and collects
// what it wrote.
inline Output run_program(std::vector<std::string> args) {
    Output result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawn(std::move(args), [&](posix_spawn_file_actions_t& a) {
        posix_spawn_file_actions_adddup2(&a, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&a, err[1], STDERR_FILENO);
    });
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = status_of(status);
    return result;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    Json::Value v;
    std::string errors;
    if (!Json::parseFromStream(b, in, &v, &errors)) ADD_FAILURE() << "not JSON: " << text;
    return v;
}

// A file of this test process's own, so that runs side by side do not
// meet; removed when it goes.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& content)
        : path_(::testing::TempDir() + "glacio_e2e_" + std::to_string(getpid()) + "_" + name) {
        std::ofstream(path_) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A program started in the background, its standard output and error in
// files; killed when it goes, if it still runs.
class Background {
public:
    explicit Background(std::vector<std::string> args)
        : out_("bg_out_" + std::to_string(++count_), ""), err_("bg_err_" + std::to_string(count_), "") {
        pid_ = spawn(std::move(args), [this](posix_spawn_file_actions_t& a) {
            posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, out_.path().c_str(),
                                             O_WRONLY | O_TRUNC, 0);
            posix_spawn_file_actions_addopen(&a, STDERR_FILENO, err_.path().c_str(),
                                             O_WRONLY | O_TRUNC, 0);
        });
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Waits up to `ms` for the program to end: its status (128 + signal if
    // killed), or -1 if it still runs.
    int wait(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status_of(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Waits up to `ms` until its standard output holds `text`.
    bool wait_for_output(const std::string& text, int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string out() const { return read_all(out_.path()); }
    std::string err() const { return read_all(err_.path()); }

private:
    static std::string read_all(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static inline int count_ = 0;
    TempFile out_, err_;
    pid_t pid_ = -1;
};

}  // namespace e2e
